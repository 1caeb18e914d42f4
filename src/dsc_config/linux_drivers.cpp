#include "dsc_config/drivers.h"

namespace dsc {

// Where the vendors' PKCS #11 modules install on Linux. Only paths seen in a public source are
// listed, with the source beside each, so that a missing vendor is a known gap rather than a
// guess: no Linux install path was found for the mToken / Longmai, HYP2003 / Hypersecu and
// ProxKey modules (an ePass2003-class HYP2003 token also works through OpenSC below).
// The generic modules come last, OpenSC before SoftHSM2, so a vendor's own module wins and the
// software token used for testing is the last resort.
const DriverTable LINUX_DRIVERS = {
    // PeculiarVentures/webcrypto-local packages/cards/lib/card.json ("Feitian ePass2003 Client
    // software"); OpenSC/OpenSC issue 2424 names libcastle.so.1.0.0 as Feitian's own driver.
    {"ePass2003 (Feitian)", {"/usr/lib/libcastle.so.1.0.0"}},
    // Watchdata's ICP driver: LudovicRousseau/CCID issue 13.
    {"Watchdata", {"/usr/lib/watchdata/ICP/lib/libwdpkcs_icp.so"}},
    // SafeNet Authentication Client: PeculiarVentures/webcrypto-local issue 210 and card.json.
    {"SafeNet / Aladdin eToken", {"/usr/lib/libeTPkcs11.so"}},
    // PeculiarVentures/webcrypto-local packages/cards/lib/card.json ("Gemalto ID Go").
    {"Gemalto IDPrime", {"/usr/lib/libIDPrimePKCS11.so", "/usr/lib64/libIDPrimePKCS11.so"}},
    // libbit4xpki.so: the AUR bit4id-ipki PKGBUILD ("bit4id-xpki also provides
    // /usr/lib/bit4id/libbit4xpki.so"); libbit4ipki.so: ConsorciAOC/signador issue 10;
    // libbit4opki.so: PeculiarVentures/webcrypto-local card.json ("Bit4id Universal Middleware").
    {"Bit4id",
     {"/usr/lib/bit4id/libbit4xpki.so", "/usr/lib/libbit4ipki.so",
      "/usr/lib/bit4id/libbit4opki.so"}},
    // TrustKey tokens are Watchdata tokens: LudovicRousseau/PyKCS11 issue 27.
    {"TrustKey / Trustwan", {"/usr/lib/WatchData/TRUSTKEY/lib/libwdpkcs_TRUSTKEY.so"}},
    // Debian's opensc-pkcs11 package installs the first two (the second is a link to the first);
    // /usr/lib64 is Fedora's (OpenSC/OpenSC issue 2424); /usr/lib is listed in webcrypto-local
    // card.json ("OpenSC driver").
    {"OpenSC",
     {"/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so",
      "/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so", "/usr/lib64/opensc-pkcs11.so",
      "/usr/lib/opensc-pkcs11.so"}},
    // Debian's softhsm2 package.
    {"SoftHSM2", {"/usr/lib/softhsm/libsofthsm2.so"}},
};

} // namespace dsc
