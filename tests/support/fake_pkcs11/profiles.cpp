// The token simulator's profiles: the fake module made to behave like the families of tokens
// users plug in. Each figure says where it comes from: a public document or thread, or this
// project's own record (issue 21, which measured the program against a delaying wrapper); a
// figure nobody has published is marked as an assumption. Nothing here was measured on a token.
#include "state.h"

#include <cmath>
#include <utility>
#include <vector>

namespace fake {

namespace {

struct Range {
    unsigned min_ms;
    unsigned max_ms;
};

struct Profile {
    const char* name;
    std::vector<std::pair<const char*, Range>> latency;
    CK_ULONG max_sessions;     // 0: no limit
    CK_ULONG min_pin, max_pin; // the user PIN's length limits
    char label_pad;            // what fills the label's field
    int empty_slots;           // slots without a token before the token's own
    bool empty_slots_listed;   // ... which C_GetSlotList(tokenPresent) lists all the same
    std::vector<CK_MECHANISM_TYPE> mechanisms;
    bool failure_keeps_operation; // a failed C_Sign leaves the operation active
};

// Object reads (a search, an attribute) are one or two card commands each. No vendor publishes
// their time; OpenSC issue 2444 shows such commands adding up to four seconds while a module
// loads. 10-40 ms each is this project's assumption.
const std::vector<std::pair<const char*, Range>> kObjectReads = {
    {"C_FindObjectsInit", {10, 40}},   {"C_FindObjects", {10, 40}},
    {"C_GetAttributeValue", {10, 40}}, {"C_OpenSession", {10, 40}},
    {"C_GetSessionInfo", {5, 20}},     {"C_GetMechanismList", {5, 20}},
};

std::vector<std::pair<const char*, Range>>
with_object_reads(std::vector<std::pair<const char*, Range>> calls) {
    calls.insert(calls.end(), kObjectReads.begin(), kObjectReads.end());
    return calls;
}

const std::vector<CK_MECHANISM_TYPE> kRsaOnly = {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS,
                                                 CKM_SHA256_RSA_PKCS};

const std::vector<Profile>& profiles() {
    static const std::vector<Profile> table = {
        // Feitian ePass2003 (and the HYP2003 "castle" driver of the same family).
        // - Presence 50-300 ms, login 200 ms: issue 21's record of USB tokens.
        // - Signing RSA-2048 0.8-2 s: issue 21 gives 0.5-2 s for USB tokens; PyKCS11 issue 80
        //   reports about 10 s per signature with its certificate read on ePass2003 tokens
        //   through libcastle, so this family takes the slow end.
        // - User PIN 4-16 characters: the PKCS #15 dump of an ePass2003 in OpenSC pull request
        //   3203 (min_len 4, max_len 16).
        // - P-256 keys with raw ECDSA only (CKM_ECDSA; the hash is the caller's): OpenSC pull
        //   requests 3203 (an ePass2003 holding RSA-2048 and EC keys) and 3012 ("ECDSA
        //   signatures (RAW)", hashes in software).
        // - At most 4 sessions: issue 21 ("only a few sessions", "as low as 1-4"); no vendor
        //   figure was found.
        {"epass2003",
         with_object_reads({{"C_GetSlotList", {10, 50}},
                            {"C_GetTokenInfo", {50, 300}},
                            {"C_Login", {200, 200}},
                            {"C_Sign", {800, 2000}}}),
         4,
         4,
         16,
         ' ',
         0,
         false,
         {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_ECDSA},
         false},
        // SafeNet eToken 5110 through SafeNet Authentication Client (eTPKCS11.dll).
        // - Three reader slots without a token before any other: OpenSC issue 1909 (SafeNet's
        //   client installs "AKS ifdh" readers that occupy the first three slots, listed empty).
        // - User PIN 6-16 characters: the password quality defaults in the SafeNet
        //   Authentication Client user's guide (minimum 6, maximum 16).
        // - Latencies and the session limit: issue 21's figures for USB tokens (0.5-2 s taken
        //   as 0.5-1.5 s for this faster chip: an assumption).
        {"safenet",
         with_object_reads({{"C_GetSlotList", {10, 50}},
                            {"C_GetTokenInfo", {50, 200}},
                            {"C_Login", {200, 200}},
                            {"C_Sign", {500, 1500}}}),
         4, 6, 16, ' ', 3, false, default_mechanisms(), false},
        // Gemalto (Thales) IDPrime MD cards and tokens.
        // - Mechanisms RSA-PKCS and SHA256-RSA-PKCS for signing: `pkcs11-tool -M` of an IDPrime
        //   840 in OpenSC issue 2202 (no ECDSA listed).
        // - Certificates whose private key is not on the card are listed too (CA certificates):
        //   OpenSC pull request 2666; a test adds such objects itself.
        // - Latencies, session limit and PIN lengths: issue 21's figures and the standard's
        //   4-16 (IDPrime's own PIN policy was not found).
        {"idprime",
         with_object_reads({{"C_GetSlotList", {10, 50}},
                            {"C_GetTokenInfo", {50, 300}},
                            {"C_Login", {200, 200}},
                            {"C_Sign", {500, 2000}}}),
         4, 4, 16, ' ', 0, false, kRsaOnly, false},
        // Longmai mToken (GM3000, K3).
        // - The token label padded with NUL bytes, not blanks: Pkcs11Interop issue 39 (an
        //   mToken K3's label shown with the NULs).
        // - Everything else: issue 21's figures.
        {"mtoken",
         with_object_reads({{"C_GetSlotList", {10, 50}},
                            {"C_GetTokenInfo", {50, 300}},
                            {"C_Login", {200, 200}},
                            {"C_Sign", {500, 2000}}}),
         4, 4, 16, '\0', 0, false, kRsaOnly, false},
        // The slowest and least forgiving of the above together, which the tests and the
        // window's benchmark run against: presence up to 300 ms, signing up to 2 s, login
        // 200 ms (issue 21); one session at a time (issue 21's lowest figure); NUL-padded label
        // (mToken); two empty slots listed as holding a token before the real one (OpenSC issue
        // 3393 shows a driver whose slot list with tokenPresent disagrees with its slots); raw
        // ECDSA only (ePass2003); and a failed C_Sign that leaves its operation active, which
        // issue 21 recorded of real drivers.
        {"slow",
         with_object_reads({{"C_GetSlotList", {10, 50}},
                            {"C_GetTokenInfo", {50, 300}},
                            {"C_Login", {200, 200}},
                            {"C_Sign", {500, 2000}}}),
         1,
         4,
         16,
         '\0',
         2,
         true,
         {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_ECDSA},
         true},
    };
    return table;
}

} // namespace

bool apply_profile(State& s, const std::string& name, double scale) {
    for (const Profile& p : profiles()) {
        if (name != p.name) {
            continue;
        }
        const auto us = [scale](unsigned ms) {
            return static_cast<unsigned long>(std::llround(ms * 1000.0 * scale));
        };
        for (const auto& [function, range] : p.latency) {
            s.delays[function] = Latency{us(range.min_ms), us(range.max_ms)};
        }
        s.slot_defaults.max_sessions = p.max_sessions;
        s.slot_defaults.min_pin = p.min_pin;
        s.slot_defaults.max_pin = p.max_pin;
        s.slot_defaults.label_pad = p.label_pad;
        s.mechanisms = p.mechanisms;
        s.sign_quirks.failure_keeps_operation = p.failure_keeps_operation;
        for (int i = 0; i < p.empty_slots; ++i) {
            Slot empty = s.slot_defaults;
            empty.id = 2 * s.slots.size() + 1;
            empty.present = false;
            empty.listed_without_token = p.empty_slots_listed;
            empty.serial = "FK" + std::to_string(100000 + empty.id);
            s.slots.push_back(empty);
        }
        return true;
    }
    return false;
}

} // namespace fake
