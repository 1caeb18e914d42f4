// A minimal PKCS #11 driver that imports probe_helper.dll, which sits only in the driver's own
// folder: it loads only when the loader searches the driver's folder for its dependencies.
// Built with CRYPTOKI_EXPORTS, so the header's C_GetFunctionList is exported. C_Initialize and
// C_Finalize succeed; every other entry is left empty.
#include "pkcs11/cryptoki.h"

extern "C" __declspec(dllimport) int probe_helper_answer();

namespace {

CK_RV initialize(CK_VOID_PTR /*args*/) {
    // Calling into the helper keeps the import, so the helper must really be found.
    return probe_helper_answer() == 42 ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV finalize(CK_VOID_PTR /*reserved*/) {
    return CKR_OK;
}

CK_FUNCTION_LIST make_list() {
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = &initialize;
    list.C_Finalize = &finalize;
    return list;
}

CK_FUNCTION_LIST function_list = make_list();

} // namespace

extern "C" CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    if (list == nullptr) {
        return CKR_ARGUMENTS_BAD;
    }
    *list = &function_list;
    return CKR_OK;
}
