#pragma once

// The signature container in /Contents: reads the CMS SignedData, finds its one signer and
// the signer's certificate, and checks the signature over the document's digest (through the
// signed attributes when there are some). Also reads what the container carries besides: a
// time-stamp token, a claimed signing time, revocation data. Nothing here throws for what
// the bytes hold; each problem is a sentence in `problem`.
#include "dsc_core/types.h"
#include "ossl.h"

#include <optional>
#include <string>
#include <vector>

namespace dsc::verify {

struct CmsFacts {
    std::string problem;        // the container cannot be checked at all, in words; empty otherwise
    const EVP_MD* md = nullptr; // the signer's digest, when one this program accepts
    std::string digest_name;    // "SHA-256", also for one it does not accept
    std::string digest_problem; // the digest is weak or unknown, in words
    ossl::X509Ptr signer;       // the signer's certificate, from the container
    std::vector<ossl::X509Ptr> certs;    // every certificate the container holds
    std::optional<UtcTime> signing_time; // the signingTime attribute
    bool ess_mismatch = false;           // the signed attributes name another certificate

    // A time-stamp token over the signature value (or, for a document time stamp, over the
    // document): its time, when the token verifies, and the authority's certificate.
    bool has_time_stamp = false;
    std::optional<UtcTime> time_stamp;
    std::string time_stamp_problem;
    ossl::X509Ptr tsa;

    // Revocation data carried inside the container (CMS crls and Adobe's archival attribute).
    std::vector<Bytes> crls, ocsps;

    // Internal: what check_document_digest needs.
    ossl::CmsPtr cms;
    bool document_time_stamp = false;
    Bytes imprint; // a document time stamp's message imprint
};

// Reads the DER of /Contents (zero padding after it is allowed). For a document time stamp
// (`document_time_stamp`) the container is an RFC 3161 token and its authority is the signer.
CmsFacts read_cms(const Bytes& der, bool document_time_stamp);

// Whether the container's signature covers `document_digest` (computed with facts.md): the
// messageDigest attribute equals it and the signature over the signed attributes verifies with
// the signer's key, or, without signed attributes, the signature verifies over the digest.
// `digest_ok` tells the two apart.
struct DigestCheck {
    bool digest_ok = false;
    bool signature_ok = false;
};
DigestCheck check_document_digest(const CmsFacts& facts, const Bytes& document_digest);

// An ASN.1 time (a certificate's, a CRL's, an OCSP answer's) in UTC; none when unreadable.
std::optional<UtcTime> time_of(const ASN1_TIME* t);

// The common-name rule's text of a certificate's subject or issuer, cut to a length a window
// can show.
std::string subject_name(const X509* cert);
std::string issuer_name(const X509* cert);
std::string organisation(const X509* cert);

} // namespace dsc::verify
