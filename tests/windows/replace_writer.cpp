// Writes a large file through replace_file and nothing else, for a test to kill mid-write:
// replace_writer.exe <target>. The bytes are 2 GiB of zeros from memory that is never touched,
// so the program needs no real memory for them.
#include "dsc_platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// shellapi.h needs windows.h first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <exception>

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc != 2) {
        std::fputs("usage: replace_writer <target>\n", stderr);
        return 2;
    }
    constexpr size_t kSize = size_t{2} << 30;
    const void* zeros = VirtualAlloc(nullptr, kSize, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
    if (zeros == nullptr) {
        std::fputs("no memory\n", stderr);
        return 3;
    }
    try {
        dsc::platform::replace_file(argv[1], {}, {static_cast<const unsigned char*>(zeros), kSize});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 4;
    }
    return 0;
}
