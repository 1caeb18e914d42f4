// The module's one Cryptoki export, C_GetFunctionList, and the function list it hands out. Every
// entry is filled: functions the fake does not model answer CKR_FUNCTION_NOT_SUPPORTED, as a
// vendor module without that feature would.
#include "entry.h"
#include "fake_control.h"
#include "state.h"

#include <new>

namespace fake {

namespace {

// Left undefined on purpose: only the specialization for function pointer types has a body, so
// using it with another type fails to compile.
template <typename F> struct Unsupported;

// Takes the argument list apart from the function pointer type, so one template yields a stub with
// the exact signature each list entry needs. The stub creates no Call, so these functions are
// neither counted nor open to fake_fail, fake_delay or fake_hang.
template <typename... A> struct Unsupported<CK_RV (*)(A...)> {
    static CK_RV call(A... /*args*/) { return CKR_FUNCTION_NOT_SUPPORTED; }
};

// No C++ exception may cross into the caller's C code: a careful driver answers an error code.
template <auto Fn> struct Guarded;

// Fn is a template argument rather than a stored pointer, so each wrapped function gets its own
// static call whose plain address fits the list. Locals of Fn, its Call object among them, are
// destroyed by unwinding before a handler picks the return value.
template <typename... A, CK_RV (*Fn)(A...)> struct Guarded<Fn> {
    static CK_RV call(A... args) noexcept {
        try {
            return Fn(args...);
        } catch (const std::bad_alloc&) {
            return CKR_HOST_MEMORY;
        } catch (...) {
            return CKR_GENERAL_ERROR;
        }
    }
};

// The entry name also selects the type: C_InitPIN becomes CK_C_InitPIN, the standard's pointer
// type for that function.
#define FAKE_UNSUPPORTED(name) list.name = &Unsupported<CK_##name>::call

// Starts from a zeroed structure, so an entry forgotten here would be a null pointer that crashes
// the caller. To model another function, declare it in entry.h and replace its FAKE_UNSUPPORTED
// line with a Guarded one.
CK_FUNCTION_LIST make_list() {
    CK_FUNCTION_LIST list{};
    // GetInfo reports the same 2.40 as its Cryptoki version; change both together.
    list.version = {2, 40};
    list.C_Initialize = &Guarded<&Initialize>::call;
    list.C_Finalize = &Guarded<&Finalize>::call;
    list.C_GetInfo = &Guarded<&GetInfo>::call;
    // Not wrapped in Guarded, since it has its own try block.
    list.C_GetFunctionList = &C_GetFunctionList;
    list.C_GetSlotList = &Guarded<&GetSlotList>::call;
    list.C_GetSlotInfo = &Guarded<&GetSlotInfo>::call;
    list.C_GetTokenInfo = &Guarded<&GetTokenInfo>::call;
    list.C_GetMechanismList = &Guarded<&GetMechanismList>::call;
    FAKE_UNSUPPORTED(C_GetMechanismInfo);
    FAKE_UNSUPPORTED(C_InitToken);
    FAKE_UNSUPPORTED(C_InitPIN);
    FAKE_UNSUPPORTED(C_SetPIN);
    list.C_OpenSession = &Guarded<&OpenSession>::call;
    list.C_CloseSession = &Guarded<&CloseSession>::call;
    list.C_CloseAllSessions = &Guarded<&CloseAllSessions>::call;
    list.C_GetSessionInfo = &Guarded<&GetSessionInfo>::call;
    FAKE_UNSUPPORTED(C_GetOperationState);
    FAKE_UNSUPPORTED(C_SetOperationState);
    list.C_Login = &Guarded<&Login>::call;
    list.C_Logout = &Guarded<&Logout>::call;
    FAKE_UNSUPPORTED(C_CreateObject);
    FAKE_UNSUPPORTED(C_CopyObject);
    FAKE_UNSUPPORTED(C_DestroyObject);
    FAKE_UNSUPPORTED(C_GetObjectSize);
    list.C_GetAttributeValue = &Guarded<&GetAttributeValue>::call;
    FAKE_UNSUPPORTED(C_SetAttributeValue);
    list.C_FindObjectsInit = &Guarded<&FindObjectsInit>::call;
    list.C_FindObjects = &Guarded<&FindObjects>::call;
    list.C_FindObjectsFinal = &Guarded<&FindObjectsFinal>::call;
    FAKE_UNSUPPORTED(C_EncryptInit);
    FAKE_UNSUPPORTED(C_Encrypt);
    FAKE_UNSUPPORTED(C_EncryptUpdate);
    FAKE_UNSUPPORTED(C_EncryptFinal);
    FAKE_UNSUPPORTED(C_DecryptInit);
    FAKE_UNSUPPORTED(C_Decrypt);
    FAKE_UNSUPPORTED(C_DecryptUpdate);
    FAKE_UNSUPPORTED(C_DecryptFinal);
    FAKE_UNSUPPORTED(C_DigestInit);
    FAKE_UNSUPPORTED(C_Digest);
    FAKE_UNSUPPORTED(C_DigestUpdate);
    FAKE_UNSUPPORTED(C_DigestKey);
    FAKE_UNSUPPORTED(C_DigestFinal);
    list.C_SignInit = &Guarded<&SignInit>::call;
    list.C_Sign = &Guarded<&Sign>::call;
    list.C_SignUpdate = &Guarded<&SignUpdate>::call;
    list.C_SignFinal = &Guarded<&SignFinal>::call;
    FAKE_UNSUPPORTED(C_SignRecoverInit);
    FAKE_UNSUPPORTED(C_SignRecover);
    FAKE_UNSUPPORTED(C_VerifyInit);
    FAKE_UNSUPPORTED(C_Verify);
    FAKE_UNSUPPORTED(C_VerifyUpdate);
    FAKE_UNSUPPORTED(C_VerifyFinal);
    FAKE_UNSUPPORTED(C_VerifyRecoverInit);
    FAKE_UNSUPPORTED(C_VerifyRecover);
    FAKE_UNSUPPORTED(C_DigestEncryptUpdate);
    FAKE_UNSUPPORTED(C_DecryptDigestUpdate);
    FAKE_UNSUPPORTED(C_SignEncryptUpdate);
    FAKE_UNSUPPORTED(C_DecryptVerifyUpdate);
    FAKE_UNSUPPORTED(C_GenerateKey);
    FAKE_UNSUPPORTED(C_GenerateKeyPair);
    FAKE_UNSUPPORTED(C_WrapKey);
    FAKE_UNSUPPORTED(C_UnwrapKey);
    FAKE_UNSUPPORTED(C_DeriveKey);
    FAKE_UNSUPPORTED(C_SeedRandom);
    FAKE_UNSUPPORTED(C_GenerateRandom);
    // The standard says these two are legacy and must answer CKR_FUNCTION_NOT_PARALLEL.
    list.C_GetFunctionStatus = [](CK_SESSION_HANDLE) -> CK_RV { return CKR_FUNCTION_NOT_PARALLEL; };
    list.C_CancelFunction = [](CK_SESSION_HANDLE) -> CK_RV { return CKR_FUNCTION_NOT_PARALLEL; };
    FAKE_UNSUPPORTED(C_WaitForSlotEvent);
    return list;
}

#undef FAKE_UNSUPPORTED

} // namespace

} // namespace fake

// Does not ask for C_Initialize first, because a caller needs this list to find C_Initialize at
// all.
extern "C" FAKE_API CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    // Built once, on the first call, and kept for the life of the module, so callers may hold on
    // to the pointer.
    static CK_FUNCTION_LIST functions = fake::make_list();
    try {
        fake::Call call("C_GetFunctionList");
        if (auto rv = call.fault()) {
            return *rv;
        }
    } catch (...) {
        return CKR_HOST_MEMORY;
    }
    // Checked after the fault, so an injected answer wins even when list is null.
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *list = &functions;
    return CKR_OK;
}
