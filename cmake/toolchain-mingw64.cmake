# Cross build for 64-bit Windows with MinGW-w64 from a Linux host. scripts/windows-sdk copies
# this file into the folder of the Windows libraries it builds, and the program is built with
# that copy (scripts/test.d/windows.sh does this and runs the tests under wine):
#   cmake -S . -B build-mingw -DCMAKE_TOOLCHAIN_FILE=<sdk>/toolchain-mingw64.cmake \
#         -DCMAKE_PREFIX_PATH=<sdk>
# The -posix compilers use the POSIX thread model, which std::thread and std::mutex need.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

# Look for libraries and headers only in the MinGW sysroot (plus any prefix the caller adds);
# programs such as code generators still come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE} ${CMAKE_FIND_ROOT_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(INKVALE_WINDOWS_SDK)
    # The copy in the folder scripts/windows-sdk builds (which sets INKVALE_WINDOWS_SDK to that
    # folder): its libraries are found too, Qt's tools come from the host's Qt of the same
    # version, and programs use the shared C++ runtime that the DLLs there import (its DLLs are
    # in that folder's bin/, where CTest's wine finds them).
    list(APPEND CMAKE_FIND_ROOT_PATH ${INKVALE_WINDOWS_SDK})
    # pkg-config answers for the folder's libraries only (HarfBuzz), never the host's.
    set(ENV{PKG_CONFIG_LIBDIR} "${INKVALE_WINDOWS_SDK}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
    set(QT_HOST_PATH /usr CACHE PATH "Host Qt used for Qt's tools")
    set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH
        "CMake packages of the host Qt")
else()
    # Everything links statically, so the .exe files run without the MinGW runtime DLLs.
    set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
    set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
    set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
endif()

# With wine installed, CTest runs the cross-built tests under it (through a wrapper that picks
# the wine prefix beside the build and keeps wine quiet). Without wine the tests still build.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(INKVALE_WINE wine)
    if(INKVALE_WINE AND INKVALE_WINDOWS_SDK)
        string(REPLACE "/" "\\" _inkvale_sdk_bin "Z:${INKVALE_WINDOWS_SDK}/bin")
        set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env "WINEPATH=${_inkvale_sdk_bin}"
            ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
    elseif(INKVALE_WINE)
        set(CMAKE_CROSSCOMPILING_EMULATOR
            ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
    endif()
endif()
