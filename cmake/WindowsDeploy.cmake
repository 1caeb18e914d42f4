# inkvale_windows_deploy(target): makes `cmake --install` on Windows produce a folder that runs
# on a machine with neither Qt, vcpkg nor Visual Studio: beside the installed program it puts
#   - the DLLs it links from vcpkg (OpenSSL's libcrypto, qpdf and what they need), found by
#     reading the program's imports,
#   - Qt's DLLs and plugins (platform, style, image formats for the icon), by windeployqt,
#   - the Visual C++ runtime DLLs.
# The program's own install rule (and the three image files) must come before this call. A
# dependency that cannot be found, or a windeployqt that fails, fails the install.
include_guard(GLOBAL)

# With MinGW-w64 (the cross build against scripts/windows-sdk's folder) the same layout comes
# from that folder: the DLLs by reading imports with objdump, the Qt plugins by copying
# (MinGWDeploy.cmake); the C++ runtime DLLs are among the folder's DLLs.
function(inkvale_windows_deploy target)
    if(NOT WIN32)
        return()
    endif()
    include(GNUInstallDirs)
    if(MINGW)
        inkvale_mingw_deploy(${target})
        return()
    endif()

    # The Visual C++ runtime beside the program, so no redistributable has to be installed.
    set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION ${CMAKE_INSTALL_BINDIR})
    set(CMAKE_INSTALL_UCRT_LIBRARIES TRUE)
    include(InstallRequiredSystemLibraries)

    # Where the linked DLLs live: vcpkg's bin folder of the triplet (release build).
    set(dll_dirs "")
    if(DEFINED VCPKG_INSTALLED_DIR AND DEFINED VCPKG_TARGET_TRIPLET)
        list(APPEND dll_dirs "${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/bin")
    endif()
    # The imports are read with the compiler's dumpbin (in a Visual Studio prompt it is also on
    # PATH, where CMake looks by default).
    set(tool_setup "")
    if(MSVC)
        get_filename_component(cl_dir "${CMAKE_CXX_COMPILER}" DIRECTORY)
        find_program(INKVALE_DUMPBIN dumpbin HINTS "${cl_dir}")
        if(INKVALE_DUMPBIN)
            set(tool_setup "set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
                set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL dumpbin)
                set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND \"${INKVALE_DUMPBIN}\")")
        endif()
    endif()
    install(CODE "
        ${tool_setup}
        set(exe \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>\")
        file(GET_RUNTIME_DEPENDENCIES
            EXECUTABLES \"\${exe}\"
            DIRECTORIES ${dll_dirs}
            RESOLVED_DEPENDENCIES_VAR found
            UNRESOLVED_DEPENDENCIES_VAR missing
            PRE_EXCLUDE_REGEXES \"^api-ms-\" \"^ext-ms-\"
            POST_EXCLUDE_REGEXES \".*[Ss][Yy][Ss][Tt][Ee][Mm]32.*\")
        if(missing)
            message(FATAL_ERROR \"DLLs of \${exe} not found: \${missing}\")
        endif()
        file(INSTALL \${found} DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    ")

    # windeployqt sits beside qmake/qtpaths: in Qt's bin folder, or in vcpkg's tools/Qt6/bin.
    set(windeployqt "")
    if(TARGET Qt6::windeployqt)
        set(windeployqt "$<TARGET_FILE:Qt6::windeployqt>")
    else()
        set(qt_tool_dirs "")
        if(TARGET Qt6::qmake)
            get_target_property(qmake Qt6::qmake IMPORTED_LOCATION)
            if(NOT qmake)
                get_target_property(qmake Qt6::qmake IMPORTED_LOCATION_RELEASE)
            endif()
            if(qmake)
                get_filename_component(qmake_dir "${qmake}" DIRECTORY)
                list(APPEND qt_tool_dirs "${qmake_dir}")
            endif()
        endif()
        if(DEFINED QT6_INSTALL_PREFIX)
            list(APPEND qt_tool_dirs "${QT6_INSTALL_PREFIX}/bin" "${QT6_INSTALL_PREFIX}/tools/Qt6/bin")
        endif()
        find_program(INKVALE_WINDEPLOYQT windeployqt HINTS ${qt_tool_dirs})
        if(NOT INKVALE_WINDEPLOYQT)
            message(WARNING "windeployqt was not found: the installed folder will lack Qt's DLLs "
                            "(set INKVALE_WINDEPLOYQT to its path)")
            return()
        endif()
        set(windeployqt "${INKVALE_WINDEPLOYQT}")
    endif()
    # English only, so no Qt translations; the runtime comes from the rule above.
    install(CODE "
        execute_process(
            COMMAND \"${windeployqt}\" --release --no-translations --no-compiler-runtime
                    \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${target}>\"
            COMMAND_ERROR_IS_FATAL ANY)
    ")
endfunction()

function(inkvale_mingw_deploy target)
    set(objdump "${CMAKE_OBJDUMP}")
    if(NOT objdump)
        find_program(INKVALE_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
        set(objdump "${INKVALE_OBJDUMP}")
    endif()
    # The folder of the Windows libraries: the one the toolchain file names, else Qt's prefix.
    set(prefix "${INKVALE_WINDOWS_SDK}")
    if(NOT prefix)
        set(prefix "${QT6_INSTALL_PREFIX}")
    endif()
    set(plugin_dir "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}")
    install(CODE "
        set(OBJDUMP \"${objdump}\")
        set(DLL_DIR \"${prefix}/bin\")
        set(PLUGIN_DIR \"${plugin_dir}\")
        set(BIN_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
        set(PROGRAM \"$<TARGET_FILE_NAME:${target}>\")
        include(\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/MinGWDeploy.cmake\")
    ")
endfunction()
