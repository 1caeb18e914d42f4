#include "pkcs11/module.h"

#include "pkcs11/token_error.h"

namespace dsc::pkcs11 {

namespace {

platform::Library load_library(const std::filesystem::path& path) {
    try {
        return platform::Library(path);
    } catch (const std::runtime_error& e) {
        throw TokenError::before_call(CKR_LIBRARY_LOAD_FAILED, e.what());
    }
}

// Slot lists can change between the count and the list (a token plugged in); a buggy module
// could make that loop forever, so give up after a few rounds. Mechanism lists likewise.
constexpr int kSlotListAttempts = 8;

// A list asked for the PKCS #11 way: `call(nullptr, &count)` for its length, then
// `call(items, &count)` for the items, asked again when it grew in between.
template <typename T, typename Call> std::vector<T> list_of(Call call, const char* function) {
    for (int attempt = 0; attempt < kSlotListAttempts; ++attempt) {
        CK_ULONG count = 0;
        ck(call(nullptr, &count), function);
        std::vector<T> items(count);
        if (count == 0) {
            return items;
        }
        const CK_RV rv = call(items.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL) {
            continue;
        }
        ck(rv, function);
        items.resize(count);
        return items;
    }
    throw TokenError(CKR_BUFFER_TOO_SMALL, function);
}

} // namespace

Module::Module(const std::filesystem::path& path) : library_(load_library(path)) {
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(library_.symbol("C_GetFunctionList"));
    if (get_list == nullptr) {
        throw TokenError::before_call(
            CKR_LIBRARY_LOAD_FAILED,
            "the library does not export C_GetFunctionList (not a PKCS #11 driver)");
    }
    ck(get_list(&fn_), "C_GetFunctionList");
    if (fn_ == nullptr || fn_->C_Initialize == nullptr) {
        throw TokenError(CKR_GENERAL_ERROR, "C_GetFunctionList");
    }

    // Calls into this module can overlap: a driver probe runs a manager of its own on its own
    // thread (and may abandon it inside a call), and the library loader hands that manager and
    // the program's the same module instance. Each manager keeps only its own calls apart, so
    // ask for the system's locking.
    init_args_.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = fn_->C_Initialize(&init_args_);
    if (rv == CKR_CANT_LOCK) {
        // Some modules cannot use OS locking; they are used as they are, and only a probe's
        // call at the same moment can then overlap the manager's.
        rv = fn_->C_Initialize(nullptr);
    }
    if (rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        // Someone else in this process initialised it; finalising would pull it from under them.
        return;
    }
    ck(rv, "C_Initialize");
    finalize_ = true;
}

Module::~Module() {
    if (finalize_ && fn_ != nullptr && fn_->C_Finalize != nullptr) {
        fn_->C_Finalize(nullptr);
    }
}

std::vector<CK_SLOT_ID> Module::slots_with_token() const {
    return list_of<CK_SLOT_ID>(
        [this](CK_SLOT_ID* slots, CK_ULONG* count) {
            return fn_->C_GetSlotList(CK_TRUE, slots, count);
        },
        "C_GetSlotList");
}

CK_TOKEN_INFO Module::token_info(CK_SLOT_ID slot) const {
    CK_TOKEN_INFO info{};
    ck(fn_->C_GetTokenInfo(slot, &info), "C_GetTokenInfo");
    return info;
}

std::vector<CK_MECHANISM_TYPE> Module::mechanisms(CK_SLOT_ID slot) const {
    return list_of<CK_MECHANISM_TYPE>(
        [this, slot](CK_MECHANISM_TYPE* list, CK_ULONG* count) {
            return fn_->C_GetMechanismList(slot, list, count);
        },
        "C_GetMechanismList");
}

std::unique_ptr<Session> Module::open_session(CK_SLOT_ID slot) const {
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    ck(fn_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle),
       "C_OpenSession");
    return std::make_unique<Session>(fn_, handle);
}

CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const CK_OBJECT_CLASS& value) {
    return {type, const_cast<CK_OBJECT_CLASS*>(&value), sizeof value};
}

CK_ATTRIBUTE attribute(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    // A zero-length value still needs a non-null pointer for some modules.
    static unsigned char empty = 0;
    void* p = value.empty() ? &empty : const_cast<unsigned char*>(value.data());
    return {type, p, static_cast<CK_ULONG>(value.size())};
}

} // namespace dsc::pkcs11
