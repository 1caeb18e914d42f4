/*
 * Loads the fake PKCS #11 library at run time and forwards typed C++ calls to its C control
 * functions. A few platform helpers hide the Windows and dlopen loaders behind one set of names;
 * the constructor uses them to open the library, look up each control function by name into a
 * table of pointers, and reset the module. The other methods go through that table, turning
 * strings, optionals and bools into the pointers, lengths and ints that C takes. The state they
 * change lives in the loaded library and not in the C++ object, which is why they can be const.
 * Pointers from the module are good only while the library stays loaded.
 */
#include "fake_token.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace testsupport {

namespace {

#if defined(_WIN32)
constexpr const char* kModuleName = "libfake_pkcs11.dll";

std::filesystem::path executable_dir() {
    // 32768 wide characters is the longest path Windows handles, so the name is not cut short;
    // resize then drops the unused tail, which would otherwise stay in the path as NUL characters.
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return std::filesystem::path(buffer).parent_path();
}

void* open_library(const std::filesystem::path& path) {
    // With this flag Windows looks for the DLL's own dependencies starting in the DLL's folder
    // instead of the folder of the running program, which matters when the module is opened from
    // somewhere else.
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}
void* find_symbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void close_library(void* handle) {
    FreeLibrary(static_cast<HMODULE>(handle));
}
// Reads the calling thread's last error, so it has to run right after the failed load, before
// another system call replaces the value.
std::string load_error() {
    return "error " + std::to_string(GetLastError());
}
#else
constexpr const char* kModuleName = "libfake_pkcs11.so";

std::filesystem::path executable_dir() {
    // The error_code overload keeps a missing or unreadable /proc from throwing; the current
    // directory is then used instead.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : exe.parent_path();
}

void* open_library(const std::filesystem::path& path) {
    // RTLD_NOW makes an unresolved symbol fail here, where the constructor reports it, and not in
    // the middle of a test. RTLD_LOCAL keeps the module's C_* names from satisfying symbol lookups
    // of libraries loaded later; dlsym on the handle still finds them.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}
void* find_symbol(void* handle, const char* name) {
    return dlsym(handle, name);
}
void close_library(void* handle) {
    dlclose(handle);
}
std::string load_error() {
    // dlerror clears the message as it returns it and answers null when nothing is pending, so it
    // is called once and its result checked before it becomes a string.
    const char* e = dlerror();
    return e != nullptr ? e : "unknown error";
}
#endif

// F cannot be deduced from the arguments, so the caller names it. The cast is unchecked: a
// signature in Api that differs from the C definition still compiles and links, and goes wrong
// only when called.
template <typename F> F resolve(void* handle, const char* name) {
    void* symbol = find_symbol(handle, name);
    if (symbol == nullptr) {
        throw std::runtime_error(std::string("fake PKCS #11 module lacks ") + name);
    }
    return reinterpret_cast<F>(symbol);
}

// Works as a pair with length_or_absent to carry three cases through a C call: std::nullopt
// becomes (null, -1), an empty value (null, 0), and three bytes (pointer, 3). The pointer refers
// into the caller's optional, which must outlive the call.
const void* data_or_null(const std::optional<Bytes>& value) {
    return value && !value->empty() ? value->data() : nullptr;
}

// The length, not the pointer, tells an absent value from an empty one, since both have a null
// pointer. The type is signed to leave room for -1.
long length_or_absent(const std::optional<Bytes>& value) {
    return value ? static_cast<long>(value->size()) : -1L;
}

} // namespace

// Mirrors fake_control.h; resolved by name so the test and the code under test share one copy.
struct FakeModule::Api {
    // The pointer types must match the C functions exactly. The order of the fields counts too,
    // because the constructor fills them by position.
    void (*reset)();
    unsigned long (*add_slot)(const char*, int);
    void (*set_token_present)(unsigned long, int);
    void (*set_token_info)(unsigned long, const char*, const char*, const char*, const char*);
    void (*set_pin)(unsigned long, const char*, unsigned long, unsigned long);
    void (*set_pin_retries)(unsigned long, unsigned long);
    void (*set_token_flags)(unsigned long, unsigned long);
    void (*set_always_authenticate)(unsigned long, int);
    // Lengths given as long may be -1 for an absent value. The key data of add_private_key and
    // add_public_key has an unsigned length instead, since it must be given.
    unsigned long (*add_certificate)(unsigned long, const void*, long, const void*, long,
                                     const void*, long);
    unsigned long (*add_private_key)(unsigned long, const void*, unsigned long, const void*, long,
                                     const void*, long);
    void (*fail)(const char*, unsigned long, int);
    void (*delay)(const char*, unsigned int);
    void (*hang)(const char*, int);
    long (*count)(const char*);
    unsigned long (*last_mechanism)();
    long (*last_sign_key_id)(void*, unsigned long);
    unsigned long (*add_public_key)(unsigned long, const void*, unsigned long, const void*, long,
                                    const void*, long);
    void (*set_slot_quirks)(unsigned long, unsigned long, char, int, int);
    int (*use_profile)(const char*, double);
    void (*set_mechanisms)(const unsigned long*, unsigned long);
    void (*set_sign_quirks)(int, unsigned long, long, int);
    void (*set_attribute)(unsigned long, unsigned long, const void*, long);
    CK_RV (*get_function_list)(CK_FUNCTION_LIST_PTR_PTR);
};

std::filesystem::path fake_module_path() {
    // A variable that is set but empty counts as unset; otherwise the bare file name would be left
    // as a relative path.
    if (const char* dir = std::getenv("INKVALE_BIN_DIR"); dir != nullptr && *dir != '\0') {
        return std::filesystem::path(dir) / kModuleName;
    }
    return executable_dir() / kModuleName;
}

Bytes bytes(const std::string& text) {
    // Copies by iterator and not through c_str, so NUL bytes inside the text are kept.
    return Bytes(text.begin(), text.end());
}

FakeModule::FakeModule() : FakeModule(fake_module_path()) {}

FakeModule::FakeModule(std::filesystem::path path) : path_(std::move(path)) {
    // For a path that is already loaded the system hands back the same instance and raises its
    // reference count, which is how a test comes to share state with the code it tests.
    handle_ = open_library(path_);
    if (handle_ == nullptr) {
        throw std::runtime_error("cannot load the fake PKCS #11 module " + path_.string() + ": " +
                                 load_error());
    }
    try {
        // The initialisers are positional and must follow the field order of Api. The compiler
        // does not catch a swap of two entries with the same type, such as set_pin_retries and
        // set_token_flags. A name that is not found throws out of resolve and ends in the handler
        // below.
        api_ = std::make_unique<Api>(Api{
            resolve<decltype(Api::reset)>(handle_, "fake_reset"),
            resolve<decltype(Api::add_slot)>(handle_, "fake_add_slot"),
            resolve<decltype(Api::set_token_present)>(handle_, "fake_set_token_present"),
            resolve<decltype(Api::set_token_info)>(handle_, "fake_set_token_info"),
            resolve<decltype(Api::set_pin)>(handle_, "fake_set_pin"),
            resolve<decltype(Api::set_pin_retries)>(handle_, "fake_set_pin_retries"),
            resolve<decltype(Api::set_token_flags)>(handle_, "fake_set_token_flags"),
            resolve<decltype(Api::set_always_authenticate)>(handle_,
                                                            "fake_set_always_authenticate"),
            resolve<decltype(Api::add_certificate)>(handle_, "fake_add_certificate"),
            resolve<decltype(Api::add_private_key)>(handle_, "fake_add_private_key"),
            resolve<decltype(Api::fail)>(handle_, "fake_fail"),
            resolve<decltype(Api::delay)>(handle_, "fake_delay"),
            resolve<decltype(Api::hang)>(handle_, "fake_hang"),
            resolve<decltype(Api::count)>(handle_, "fake_count"),
            resolve<decltype(Api::last_mechanism)>(handle_, "fake_last_mechanism"),
            resolve<decltype(Api::last_sign_key_id)>(handle_, "fake_last_sign_key_id"),
            resolve<decltype(Api::add_public_key)>(handle_, "fake_add_public_key"),
            resolve<decltype(Api::set_slot_quirks)>(handle_, "fake_set_slot_quirks"),
            resolve<decltype(Api::use_profile)>(handle_, "fake_use_profile"),
            resolve<decltype(Api::set_mechanisms)>(handle_, "fake_set_mechanisms"),
            resolve<decltype(Api::set_sign_quirks)>(handle_, "fake_set_sign_quirks"),
            resolve<decltype(Api::set_attribute)>(handle_, "fake_set_attribute"),
            resolve<decltype(Api::get_function_list)>(handle_, "C_GetFunctionList"),
        });
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the handle has to
        // be released here.
        close_library(handle_);
        throw;
    }
    // Clears what an earlier test left in a module that is still loaded. It equally wipes slots
    // and objects set up through another FakeModule on the same instance, so create this object
    // before preparing any state.
    api_->reset();
}

FakeModule::~FakeModule() {
    // Drops one reference; the library stays loaded while others hold it. The function table is
    // freed after this, which is fine because it holds plain pointers and its deletion calls
    // nothing in the module.
    close_library(handle_);
}

CK_FUNCTION_LIST* FakeModule::functions() const {
    // Starts as null so that a call that reports CKR_OK without setting the list is caught as
    // well. The list belongs to the module and must not be freed by the caller.
    CK_FUNCTION_LIST* list = nullptr;
    if (api_->get_function_list(&list) != CKR_OK || list == nullptr) {
        throw std::runtime_error("C_GetFunctionList of the fake module failed");
    }
    return list;
}

void FakeModule::reset() const {
    api_->reset();
}

CK_SLOT_ID FakeModule::add_slot(const std::string& label, bool token_present) const {
    // The label travels as a C string and so ends at its first NUL, unlike object labels, which
    // are passed with a length.
    return api_->add_slot(label.c_str(), token_present ? 1 : 0);
}

void FakeModule::set_token_present(CK_SLOT_ID slot, bool present) const {
    api_->set_token_present(slot, present ? 1 : 0);
}

void FakeModule::set_token_info(CK_SLOT_ID slot, const std::optional<std::string>& label,
                                const std::optional<std::string>& model,
                                const std::optional<std::string>& manufacturer,
                                const std::optional<std::string>& serial) const {
    // Null stands for a field to leave alone, while an empty string is passed as a real, empty
    // value. The pointers refer to the caller's strings, which live until the call returns.
    auto c = [](const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; };
    api_->set_token_info(slot, c(label), c(model), c(manufacturer), c(serial));
}

void FakeModule::set_pin(CK_SLOT_ID slot, const std::string& pin, unsigned long min_len,
                         unsigned long max_len) const {
    api_->set_pin(slot, pin.c_str(), min_len, max_len);
}

void FakeModule::set_pin_retries(CK_SLOT_ID slot, unsigned long retries) const {
    api_->set_pin_retries(slot, retries);
}

void FakeModule::set_token_flags(CK_SLOT_ID slot, CK_FLAGS flags) const {
    api_->set_token_flags(slot, flags);
}

void FakeModule::set_always_authenticate(CK_OBJECT_HANDLE key, bool on) const {
    api_->set_always_authenticate(key, on ? 1 : 0);
}

CK_OBJECT_HANDLE FakeModule::add_certificate(CK_SLOT_ID slot, const std::optional<Bytes>& value,
                                             const std::optional<Bytes>& id,
                                             const std::optional<std::string>& label) const {
    // Turned into optional bytes so that the label follows the same absent, empty or present
    // scheme as the ID. The copy is a local of the whole method because the pointer taken from it
    // must stay good during the call.
    std::optional<Bytes> label_bytes;
    if (label) {
        label_bytes = bytes(*label);
    }
    return api_->add_certificate(slot, data_or_null(value), length_or_absent(value),
                                 data_or_null(id), length_or_absent(id), data_or_null(label_bytes),
                                 length_or_absent(label_bytes));
}

CK_OBJECT_HANDLE FakeModule::add_private_key(CK_SLOT_ID slot, const Bytes& key_der,
                                             const std::optional<Bytes>& id,
                                             const std::optional<std::string>& label) const {
    std::optional<Bytes> label_bytes;
    if (label) {
        label_bytes = bytes(*label);
    }
    // The key is a plain reference, so its data and size go through directly; the absent marker
    // applies to the ID and the label.
    return api_->add_private_key(slot, key_der.data(), key_der.size(), data_or_null(id),
                                 length_or_absent(id), data_or_null(label_bytes),
                                 length_or_absent(label_bytes));
}

CK_OBJECT_HANDLE FakeModule::add_public_key(CK_SLOT_ID slot, const Bytes& spki_der,
                                            const std::optional<Bytes>& id,
                                            const std::optional<std::string>& label) const {
    std::optional<Bytes> label_bytes;
    if (label) {
        label_bytes = bytes(*label);
    }
    return api_->add_public_key(slot, spki_der.data(), spki_der.size(), data_or_null(id),
                                length_or_absent(id), data_or_null(label_bytes),
                                length_or_absent(label_bytes));
}

void FakeModule::set_slot_quirks(CK_SLOT_ID slot, const SlotQuirks& quirks) const {
    api_->set_slot_quirks(slot, quirks.max_sessions, quirks.label_pad,
                          quirks.login_required ? 1 : 0, quirks.listed_without_token ? 1 : 0);
}

void FakeModule::use_profile(const std::string& name, double scale) const {
    // Zero is the module's answer for a name it does not know. Throwing here stops the test at
    // once instead of letting it run on without the wanted profile.
    if (api_->use_profile(name.c_str(), scale) == 0) {
        throw std::runtime_error("the fake PKCS #11 module has no profile " + name);
    }
}

void FakeModule::set_mechanisms(const std::vector<CK_MECHANISM_TYPE>& mechanisms) const {
    // Copies element by element into the exact type the C function takes, so nothing depends on
    // CK_MECHANISM_TYPE being the same type. An empty list is passed with length 0.
    std::vector<unsigned long> list(mechanisms.begin(), mechanisms.end());
    api_->set_mechanisms(list.data(), list.size());
}

void FakeModule::set_sign_quirks(const SignQuirks& quirks) const {
    // The first argument says whether a length answer is set, because 0 is itself a possible
    // answer: an answer of 0 is sent as (1, 0), none as (0, 0).
    api_->set_sign_quirks(quirks.length_answer ? 1 : 0, quirks.length_answer.value_or(0),
                          quirks.resize, quirks.failure_keeps_operation ? 1 : 0);
}

void FakeModule::set_attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                               const std::optional<Bytes>& value) const {
    // std::nullopt arrives as length -1 and removes the attribute; an empty value arrives as
    // length 0 and is a different request.
    api_->set_attribute(object, type, data_or_null(value), length_or_absent(value));
}

void FakeModule::fail(const std::string& function, CK_RV rv, int times) const {
    api_->fail(function.c_str(), rv, times);
}

void FakeModule::delay(const std::string& function, unsigned int ms) const {
    api_->delay(function.c_str(), ms);
}

void FakeModule::hang(const std::string& function, bool hang) const {
    api_->hang(function.c_str(), hang ? 1 : 0);
}

long FakeModule::count(const std::string& what) const {
    return api_->count(what.c_str());
}

CK_MECHANISM_TYPE FakeModule::last_mechanism() const {
    return api_->last_mechanism();
}

std::optional<Bytes> FakeModule::last_sign_key_id() const {
    // The first call passes no buffer and asks for the length alone; the second fills a buffer of
    // that size. A negative length means there is no ID, while 0 gives an empty but present
    // result. For a 20-byte ID the calls are (null, 0), answering 20, then (buffer, 20).
    const long len = api_->last_sign_key_id(nullptr, 0);
    if (len < 0) {
        return std::nullopt;
    }
    Bytes id(static_cast<std::size_t>(len));
    api_->last_sign_key_id(id.data(), id.size());
    return id;
}

} // namespace testsupport
