#pragma once

// The form of one signature on the token: which mechanism signs and over which bytes, chosen by
// the key's type and what the token offers, and the token's answer turned into what the CMS
// holds. Pure functions over bytes, so they are tested without a token.
#include "dsc_core/types.h"
#include "key_pairing.h"
#include "pkcs11/cryptoki.h"

#include <string>
#include <vector>

namespace dsc {

// The mechanism and what is handed to C_Sign.
struct SignaturePlan {
    CK_MECHANISM_TYPE mechanism = 0;
    Bytes input;
};

// How `data` is signed with `digest` ("sha256", ...) by a key of `kind`, given the mechanisms
// the token offers (empty: it did not say). RSA: the token's CKM_SHA*_RSA_PKCS over the data,
// or, where only CKM_RSA_PKCS is offered, that over a DigestInfo of the digest made here. ECDSA:
// CKM_ECDSA_SHA* over the data where offered, else CKM_ECDSA over the digest made here (most
// tokens offer only that). Throws ossl::OpenSslError when the digest cannot be made.
SignaturePlan plan_signature(CertKey::Kind kind, const std::string& digest, const Bytes& data,
                             const std::vector<CK_MECHANISM_TYPE>& offered);

// The token's answer as the CMS holds it: an RSA signature as it is, ECDSA's r || s as a DER
// ECDSA-Sig-Value (an answer already in DER is taken when it is a valid one within bounds).
// Throws pkcs11::BadAnswer, naming the sizes, when the answer's length does not fit the key.
Bytes signature_for_cms(const CertKey& key, const Bytes& answer);

} // namespace dsc
