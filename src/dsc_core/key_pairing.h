#pragma once

// How a certificate on the token finds its private key: by the public key itself (RSA modulus
// and exponent, EC point) wherever the token shows it, and by CKA_ID only where it does not.
// Tokens list certificates whose key is elsewhere under the ID of one that is here, keys whose ID
// is another than their certificate's, and certificates without an ID at all.
#include "dsc_core/types.h"
#include "pkcs11/cryptoki.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace dsc {

namespace pkcs11 {
class Session;
}

// A certificate's public key, as far as signing with its private half is concerned.
struct CertKey {
    enum class Kind {
        rsa,
        ec,       // ECDSA on a curve that PDF readers verify (P-256, P-384, P-521)
        unusable, // anything else: `why` says what it is
    };
    Kind kind = Kind::unusable;
    Bytes modulus;  // RSA, big-endian without leading zeros
    Bytes exponent; // RSA, the same
    Bytes curve;    // EC: the DER of the named curve's OID, as CKA_EC_PARAMS holds it
    Bytes point;    // EC: the uncompressed point, 04 || X || Y
    std::size_t signature_bytes = 0; // RSA: the modulus' size; EC: r || s, twice the field's
    int bits = 0;                    // RSA: the modulus' bits; EC: the field's
    std::string name;                // "RSA", "P-256", ... for messages
    std::string why;                 // unusable: why, as the certificate list says it
};

// The public key of a DER certificate; an unreadable one is unusable.
CertKey cert_key(const Bytes& cert_der);

// A private-key object of the token as read once, with what it shows of its public half: its
// own attributes, or, where it lacks them, those of the one public-key object with its CKA_ID.
struct TokenKey {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    std::optional<Bytes> id;
    std::optional<CK_KEY_TYPE> type;
    std::optional<Bytes> modulus;
    std::optional<Bytes> exponent;
    std::optional<Bytes> curve;
    std::optional<Bytes> point; // CKA_EC_POINT as the token gives it (DER OCTET STRING or raw)

    // Whether the token shows enough of the public half to compare it with a certificate's.
    [[nodiscard]] bool public_half_known() const;
};

// The private keys of the session's token, in the module's order; with `id`, only those with
// that CKA_ID. Throws pkcs11::TokenError when the search fails.
std::vector<TokenKey> read_private_keys(const pkcs11::Session& session,
                                        const std::optional<Bytes>& id = std::nullopt);

// How well a key belongs to a certificate.
enum class KeyMatch {
    none,            // another key: another type, or another public half
    cannot_tell,     // a key of the certificate's type that shows no public half, and whose
                     // ID does not settle it (none, or not the certificate's)
    same_id,         // the key shows no public half, but has the certificate's non-empty ID
    same_public_key, // the key's public half is the certificate's
};
KeyMatch match_key(const CertKey& cert, const std::optional<Bytes>& cert_id, const TokenKey& key);

// The index in `keys` of the certificate's key: the first that holds its public key, else the
// first with its ID that shows no public half; none when no key is known to belong to it.
std::optional<std::size_t> key_for(const CertKey& cert, const std::optional<Bytes>& cert_id,
                                   const std::vector<TokenKey>& keys);
// The index of the first key that may belong to the certificate, the token showing too little
// to tell (KeyMatch::cannot_tell); none when every key is known to be another's.
std::optional<std::size_t> key_that_may_be(const CertKey& cert, const std::optional<Bytes>& cert_id,
                                           const std::vector<TokenKey>& keys);

} // namespace dsc
