#!/bin/sh
# Runs one cross-built Windows program under wine; CTest uses it as the emulator of the MinGW-w64
# build (see toolchain-mingw64.cmake), so `ctest` in that build runs every test under wine.
#   wine-run.sh DEFAULT_PREFIX PROGRAM.exe [ARGS...]
# The prefix is $WINEPREFIX when set (scripts/test.d/windows.sh sets it and boots it once),
# otherwise DEFAULT_PREFIX, which wine creates on first use. The other settings keep wine quiet
# apart from a DLL that cannot be loaded, stop it asking to install Mono or Gecko, and keep its
# debugger from starting on a crash: with the debugger a crashed program exits with 0, and
# CTest would count the crash as a pass.
default_prefix=$1
shift
export WINEPREFIX="${WINEPREFIX:-$default_prefix}"
export WINEARCH="${WINEARCH:-win64}"
export WINEDEBUG="${WINEDEBUG:--all,err+module}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=};winedbg.exe=d"
exec wine "$@"
