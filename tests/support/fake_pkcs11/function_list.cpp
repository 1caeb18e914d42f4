// The module's one Cryptoki export, C_GetFunctionList, and the function list it hands out. Every
// entry is filled: functions the fake does not model answer CKR_FUNCTION_NOT_SUPPORTED, as a
// vendor module without that feature would.
#include "entry.h"
#include "fake_control.h"
#include "state.h"

namespace fake {

namespace {

template <typename F> struct Unsupported;

template <typename... A> struct Unsupported<CK_RV (*)(A...)> {
    static CK_RV call(A... /*args*/) { return CKR_FUNCTION_NOT_SUPPORTED; }
};

#define FAKE_UNSUPPORTED(name) list.name = &Unsupported<CK_##name>::call

CK_FUNCTION_LIST make_list() {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = &Initialize;
    list.C_Finalize = &Finalize;
    list.C_GetInfo = &GetInfo;
    list.C_GetFunctionList = &C_GetFunctionList;
    list.C_GetSlotList = &GetSlotList;
    list.C_GetSlotInfo = &GetSlotInfo;
    list.C_GetTokenInfo = &GetTokenInfo;
    list.C_GetMechanismList = &GetMechanismList;
    FAKE_UNSUPPORTED(C_GetMechanismInfo);
    FAKE_UNSUPPORTED(C_InitToken);
    FAKE_UNSUPPORTED(C_InitPIN);
    FAKE_UNSUPPORTED(C_SetPIN);
    list.C_OpenSession = &OpenSession;
    list.C_CloseSession = &CloseSession;
    list.C_CloseAllSessions = &CloseAllSessions;
    list.C_GetSessionInfo = &GetSessionInfo;
    FAKE_UNSUPPORTED(C_GetOperationState);
    FAKE_UNSUPPORTED(C_SetOperationState);
    list.C_Login = &Login;
    list.C_Logout = &Logout;
    FAKE_UNSUPPORTED(C_CreateObject);
    FAKE_UNSUPPORTED(C_CopyObject);
    FAKE_UNSUPPORTED(C_DestroyObject);
    FAKE_UNSUPPORTED(C_GetObjectSize);
    list.C_GetAttributeValue = &GetAttributeValue;
    FAKE_UNSUPPORTED(C_SetAttributeValue);
    list.C_FindObjectsInit = &FindObjectsInit;
    list.C_FindObjects = &FindObjects;
    list.C_FindObjectsFinal = &FindObjectsFinal;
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
    list.C_SignInit = &SignInit;
    list.C_Sign = &Sign;
    list.C_SignUpdate = &SignUpdate;
    list.C_SignFinal = &SignFinal;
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

extern "C" FAKE_API CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    static CK_FUNCTION_LIST functions = fake::make_list();
    fake::Call call("C_GetFunctionList");
    if (auto rv = call.fault()) {
        return *rv;
    }
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *list = &functions;
    return CKR_OK;
}
