# Run by `cmake --install` of a MinGW-w64 build (see WindowsDeploy.cmake): puts the Qt plugins
# the program needs and every DLL it or they import, directly or through another DLL, beside
# the installed program, taken from the folder of the Windows libraries. A DLL that is not
# there is a system DLL, unless its name is one of a library we build (lib*, Qt6*): then the
# install fails, instead of leaving a folder that does not start.
# Variables: OBJDUMP, DLL_DIR, PLUGIN_DIR, BIN_DIR, PROGRAM (the installed program's file name).
set(plugins platforms/qwindows.dll styles/qwindowsvistastyle.dll imageformats/qico.dll)

set(queue "${BIN_DIR}/${PROGRAM}")
foreach(plugin ${plugins})
    if(NOT EXISTS "${PLUGIN_DIR}/${plugin}")
        message(FATAL_ERROR "Qt plugin ${PLUGIN_DIR}/${plugin} is missing")
    endif()
    get_filename_component(sub "${plugin}" DIRECTORY)
    file(INSTALL "${PLUGIN_DIR}/${plugin}" DESTINATION "${BIN_DIR}/${sub}")
    list(APPEND queue "${BIN_DIR}/${plugin}")
endforeach()

# Windows matches DLL names without regard to case; this file system does not.
file(GLOB available RELATIVE "${DLL_DIR}" "${DLL_DIR}/*.dll")
set(seen "")
while(queue)
    list(POP_FRONT queue file)
    execute_process(COMMAND "${OBJDUMP}" -p "${file}" OUTPUT_VARIABLE headers
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${OBJDUMP} cannot read ${file}")
    endif()
    string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${headers}")
    foreach(line ${imports})
        string(REGEX REPLACE "^DLL Name: *" "" name "${line}")
        string(STRIP "${name}" name)
        string(TOLOWER "${name}" lower)
        if(lower IN_LIST seen)
            continue()
        endif()
        list(APPEND seen "${lower}")
        set(found "")
        foreach(candidate ${available})
            string(TOLOWER "${candidate}" candidate_lower)
            if(candidate_lower STREQUAL lower)
                set(found "${candidate}")
                break()
            endif()
        endforeach()
        if(found)
            file(INSTALL "${DLL_DIR}/${found}" DESTINATION "${BIN_DIR}")
            list(APPEND queue "${DLL_DIR}/${found}")
        elseif(lower MATCHES "^(lib|qt6)")
            message(FATAL_ERROR "${name}, imported by ${file}, is not in ${DLL_DIR}")
        endif()
    endforeach()
endwhile()
