/*
 * Wraps the dynamic loader, local time conversion, memory clearing and the font folder lookup for
 * POSIX systems. A Library owns one dlopen handle, with null meaning empty: loading sets it,
 * moving hands it on, destruction closes it. The free functions keep no state between calls.
 */
#include "dsc_platform/platform.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace dsc::platform {

Library::Library(const std::filesystem::path& path) {
    // RTLD_LOCAL keeps a vendor module's symbols from clashing with ours or another module's.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        // dlerror clears its text once read, so one call serves both the test and the message.
        const char* why = dlerror();
        throw std::runtime_error(why != nullptr ? why : "the library could not be loaded");
    }
}

Library::~Library() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
    // Without this test a self-move would close the handle and then keep it.
    if (this != &other) {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void* Library::symbol(const char* name) const {
    return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}


LocalTime local_time(std::time_t t) {
    LocalTime out;
    localtime_r(&t, &out.tm);
    // Daylight saving time is already included: two hours east of UTC gives 7200.
    out.utc_offset_seconds = out.tm.tm_gmtoff;
    return out;
}

void wipe(void* data, size_t size) noexcept {
    if (data != nullptr && size != 0) {
        explicit_bzero(data, size);
    }
}

std::string path_text(const std::filesystem::path& path) { return path.string(); }

void use_program_crypto_modules() noexcept {}

std::filesystem::path fonts_folder() {
    std::error_code ec;
    // Where /proc is missing, ec is set and the system folder is the answer.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto beside = exe.parent_path() / "fonts";
        if (std::filesystem::is_directory(beside, ec)) {
            return beside;
        }
    }
    return "/usr/share/fonts/truetype/noto";
}

} // namespace dsc::platform
