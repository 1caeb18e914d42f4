// Windows' trusted root store: the roots of the machine and of the user, as Windows' own
// programs see them.
#include "dsc_platform/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

namespace dsc::platform {

std::vector<std::vector<unsigned char>> system_root_certificates() {
    std::vector<std::vector<unsigned char>> out;
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) {
        return out;
    }
    PCCERT_CONTEXT cert = nullptr;
    while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        if (cert->dwCertEncodingType == X509_ASN_ENCODING && cert->pbCertEncoded != nullptr) {
            out.emplace_back(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
        }
    }
    CertCloseStore(store, 0);
    return out;
}

} // namespace dsc::platform
