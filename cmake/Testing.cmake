# inkvale_gtest(NAME name SOURCES ... LIBS ... LABELS ... [TIMEOUT s] [ENV k=v ...])
# One GoogleTest executable registered as one CTest test with labels and a timeout,
# so a hang fails fast instead of eating the whole run.
find_package(GTest QUIET)
if(NOT GTest_FOUND AND CMAKE_CROSSCOMPILING AND EXISTS /usr/src/googletest/CMakeLists.txt)
    # No GoogleTest is packaged for a cross target; build Debian's copy of its sources instead.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
elseif(NOT GTest_FOUND)
    find_package(GTest REQUIRED)
endif()

function(inkvale_gtest)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    inkvale_warnings(${T_NAME})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    # A cross-built test (run under wine) finds bin/ beside itself: a host path means nothing
    # to it.
    set(bin_dir_env "INKVALE_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
    if(CMAKE_CROSSCOMPILING)
        set(bin_dir_env "")
    endif()
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "${bin_dir_env};${T_ENV}")
endfunction()

# inkvale_qtest(NAME name SOURCES ... LIBS ... LABELS ... [TIMEOUT s] [FUNCTION_TIMEOUT ms]
#               [ENV k=v ...])
# One QtTest executable (moc on), registered as one CTest test with labels and both timeouts,
# so a modal dialog that nobody answers fails the test in seconds instead of hanging the run.
# The caller has found Qt6's Test component. The executable sees the headers of its own folder.
function(inkvale_qtest)
    cmake_parse_arguments(T "" "NAME;TIMEOUT;FUNCTION_TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 60)
    endif()
    if(NOT T_FUNCTION_TIMEOUT)
        set(T_FUNCTION_TIMEOUT 15000)
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    set_target_properties(${T_NAME} PROPERTIES AUTOMOC ON)
    inkvale_warnings(${T_NAME})
    target_include_directories(${T_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} Qt6::Test)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES
        LABELS "${T_LABELS}"
        TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=${T_FUNCTION_TIMEOUT};INKVALE_BIN_DIR=${CMAKE_BINARY_DIR}/bin;${T_ENV}")
endfunction()
