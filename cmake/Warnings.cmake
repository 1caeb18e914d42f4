# inkvale_warnings(target): the warning set every target of ours builds with.
function(inkvale_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 /permissive- /utf-8)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
            -Wnon-virtual-dtor -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
            -Wimplicit-fallthrough)
    endif()
endfunction()
