# INKVALE_SANITIZE: "" (none), "address" (ASan + UBSan) or "thread" (TSan), applied to the
# whole build so libraries and tests agree.
set(INKVALE_SANITIZE "" CACHE STRING "Sanitizers: address or thread")
if(INKVALE_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(INKVALE_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT INKVALE_SANITIZE STREQUAL "")
    message(FATAL_ERROR "INKVALE_SANITIZE must be empty, address or thread")
endif()
