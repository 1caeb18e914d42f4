#pragma once

// The CMS (PKCS #7) signature container that goes into /Contents: SignedData, detached, one
// signer, signed attributes contentType, messageDigest and ESS signing-certificate-v2 (no
// signing time: the signature dictionary's /M carries it). The signature value itself comes
// from outside (the token): signed_attributes() answers the bytes to sign, finish() takes
// the signature.
#include "dsc_core/types.h"

#include <memory>
#include <string>
#include <vector>

namespace dsc::pdf {

class CmsBuilder {
public:
    // Throws PdfError when `cert_der` or one of `others` is not a certificate, or `digest`
    // is not a known digest name.
    CmsBuilder(const Bytes& cert_der, const std::vector<Bytes>& others, const std::string& digest);
    ~CmsBuilder();
    CmsBuilder(const CmsBuilder&) = delete;
    CmsBuilder& operator=(const CmsBuilder&) = delete;

    // Largest signature the certificate's key makes, in bytes.
    [[nodiscard]] size_t max_signature_size() const;

    // Length of the digest named in the constructor, in bytes.
    [[nodiscard]] size_t digest_size() const;

    // Sets the message digest and answers the DER of the signed attributes (a SET OF, sorted):
    // exactly the bytes the signer signs. Call once.
    Bytes signed_attributes(const Bytes& message_digest);

    // Whether `signature` over `attributes` verifies with the certificate's public key.
    [[nodiscard]] bool verifies(const Bytes& attributes, const Bytes& signature) const;

    // Puts `signature` in and answers the DER of the whole ContentInfo.
    Bytes finish(const Bytes& signature);

    // DER of the whole ContentInfo made with a dummy digest and a dummy signature of the
    // largest size: what /Contents must at least hold.
    static size_t dry_run_size(const Bytes& cert_der, const std::vector<Bytes>& others,
                               const std::string& digest);

private:
    struct State;
    std::unique_ptr<State> s_;
};

} // namespace dsc::pdf
