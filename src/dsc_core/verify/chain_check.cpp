/*
 * Judges a signer's certificate at a given time: whether its chain reaches a trusted root, whether
 * its key usage permits signing, and whether CRLs and OCSP responses show it revoked. build_chain
 * lets OpenSSL go on past errors and collects them through a callback, so date problems are
 * reported apart from trust. StatusData parses the revocation data without judging it; status_at
 * then checks who signed each item and what it says, and lets a revocation from either source win.
 */
#include "verify/chain_check.h"

#include "verify/cms_check.h"
#include "verify/names.h"

#include <algorithm>
#include <openssl/x509v3.h>

namespace dsc::verify {

namespace {

// What the verifier's callback saw, kept while OpenSSL goes on building the chain.
struct Seen {
    // Set by errors other than the date ones, so a chain with an expired certificate can still
    // count as trusted while validity_problem tells of the expiry.
    bool untrusted = false;
    std::string trust_problem;
    std::string validity_problem;
};

// OpenSSL calls this with ok 0 for an error. Answering 1 makes it carry on, so the result of
// X509_verify_cert alone no longer proves trust and `seen` must be consulted too.
int record(int ok, X509_STORE_CTX* ctx) {
    if (ok == 1) {
        return 1;
    }
    auto* seen = static_cast<Seen*>(X509_STORE_CTX_get_app_data(ctx));
    const int err = X509_STORE_CTX_get_error(ctx);
    const int depth = X509_STORE_CTX_get_error_depth(ctx);
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        // The builder goes from the root down; the signer's own certificate says most.
        if (seen->validity_problem.empty() || depth == 0) {
            const std::string who =
                depth == 0 ? "it" : "the issuer's certificate " + subject_name(cert);
            const auto from = time_of(X509_get0_notBefore(cert));
            const auto to = time_of(X509_get0_notAfter(cert));
            // A date that cannot be converted falls through to the last branch, so no missing
            // value is dereferenced.
            if (err == X509_V_ERR_CERT_HAS_EXPIRED && to) {
                seen->validity_problem = who + " had expired on " + utc_date(*to);
            } else if (err == X509_V_ERR_CERT_NOT_YET_VALID && from) {
                seen->validity_problem = who + " was valid only from " + utc_date(*from);
            } else {
                seen->validity_problem = (depth == 0 ? "its" : who + "'s") +
                                         std::string(" validity dates cannot be read");
            }
        }
        break;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        seen->untrusted = true;
        seen->trust_problem = "The issuer's signature on the certificate of " + subject_name(cert) +
                              " does not verify.";
        break;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
        seen->untrusted = true;
        seen->trust_problem =
            "The certificate of " + subject_name(cert) + " is not allowed to issue certificates.";
        break;
    // Sets no text, so a chain can be untrusted with an empty trust_problem.
    default:
        // No issuer found, a self-signed certificate that is no trusted root, and the like.
        seen->untrusted = true;
        break;
    }
    return 1;
}

bool signed_by(X509* cert, X509* issuer) {
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    // Names and key identifiers are compared before the costlier signature check. Both must hold,
    // since a matching issuer name proves nothing by itself.
    const bool ok = key != nullptr && X509_check_issued(issuer, cert) == X509_V_OK &&
                    X509_verify(cert, key) == 1;
    ERR_clear_error();
    return ok;
}

// Whether `t` speaks for the status at `at`: issued after it, or valid over it.
bool speaks_for(const std::optional<UtcTime>& this_update, const std::optional<UtcTime>& next,
                UtcTime at) {
    // With an update on 10 March and the next due on 17 March, the answer holds for 5 March
    // (issued later) and 15 March (within the period), but not for 20 March. Without a next update
    // the period has no end.
    if (!this_update) {
        return false;
    }
    return *this_update >= at || !next || at <= *next;
}

StatusAnswer from_crls(X509* cert, X509* issuer, const StatusData& data, UtcTime at) {
    StatusAnswer best;
    for (const auto& crl : data.crls) {
        // The issuer's name selects the list, and its key must then verify it. A list failing
        // either test is skipped, so it can neither clear nor revoke the certificate.
        if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(cert)) != 0) {
            continue;
        }
        EVP_PKEY* key = X509_get0_pubkey(issuer);
        if (key == nullptr || X509_CRL_verify(crl.get(), key) != 1) {
            ERR_clear_error();
            continue;
        }
        X509_REVOKED* revoked = nullptr;
        // OpenSSL answers 2 for an entry marked as removed from the CRL, so comparing with 1
        // leaves such an entry out.
        if (X509_CRL_get0_by_serial(crl.get(), &revoked, X509_get0_serialNumber(cert)) == 1 &&
            revoked != nullptr) {
            // Reported whatever `at` is; revoked_at lets the caller compare the two times.
            best.status = CertStatus::revoked;
            best.revoked_at = time_of(X509_REVOKED_get0_revocationDate(revoked));
            return best; // a revocation stays, whatever any other list says
        }
        // Does not return yet, because a later list may still hold a revocation.
        if (speaks_for(time_of(X509_CRL_get0_lastUpdate(crl.get())),
                       time_of(X509_CRL_get0_nextUpdate(crl.get())), at)) {
            best.status = CertStatus::good;
        }
    }
    ERR_clear_error();
    return best;
}

// The responder that signed `basic`, when the issuer itself or a certificate it made for
// answering OCSP requests.
bool responder_speaks_for(OCSP_BASICRESP* basic, X509* issuer, const std::vector<X509*>& pool) {
    // Borrowed pointers: the pool, the issuer and the response keep their certificates alive
    // during this call.
    std::vector<X509*> candidates(pool);
    candidates.push_back(issuer);
    if (const STACK_OF(X509)* carried = OCSP_resp_get0_certs(basic)) {
        for (int i = 0; i < sk_X509_num(carried); ++i) {
            candidates.push_back(sk_X509_value(carried, i));
        }
    }
    // Only the response's signature is checked here; who may sign it is decided below.
    ossl::X509StorePtr empty(X509_STORE_new());
    for (X509* c : candidates) {
        // Each candidate is tried alone, so a success tells exactly which certificate signed.
        ossl::X509StackPtr one(sk_X509_new_null());
        if (!one || !empty || sk_X509_push(one.get(), c) <= 0) {
            ERR_clear_error();
            continue;
        }
        // The stack holds its own reference, taken after the push has worked so that a failed push
        // leaves the count unchanged.
        X509_up_ref(c);
        // NOINTERN keeps OpenSSL from finding the signer among the response's own certificates,
        // which would blur which candidate matched. NOVERIFY skips the signer's chain but still
        // checks the signature.
        if (OCSP_basic_verify(basic, one.get(), empty.get(), OCSP_NOINTERN | OCSP_NOVERIFY) != 1) {
            ERR_clear_error();
            continue;
        }
        if (X509_cmp(c, issuer) == 0) {
            return true;
        }
        // A delegated responder needs the issuer's signature and the OCSP signing usage. The flag
        // must be tested too: without the extension OpenSSL reports every usage bit as set, and
        // any certificate of the issuer would pass.
        if (signed_by(c, issuer) && (X509_get_extension_flags(c) & EXFLAG_XKUSAGE) != 0 &&
            (X509_get_extended_key_usage(c) & XKU_OCSP_SIGN) != 0) {
            return true;
        }
    }
    ERR_clear_error();
    return false;
}

StatusAnswer from_ocsp(X509* cert, X509* issuer, const StatusData& data,
                       const std::vector<X509*>& pool, UtcTime at) {
    StatusAnswer best;
    // The ID joins hashes of the issuer's name and key with the serial number, so the same serial
    // from another issuer does not match.
    ossl::OcspCertIdPtr id(OCSP_cert_to_id(nullptr, cert, issuer));
    if (!id) {
        ERR_clear_error();
        return best;
    }
    for (const auto& basic : data.ocsps) {
        int status = 0;
        int reason = 0;
        ASN1_GENERALIZEDTIME* revoked_at = nullptr;
        ASN1_GENERALIZEDTIME* this_update = nullptr;
        ASN1_GENERALIZEDTIME* next_update = nullptr;
        // The lookup comes first, which spares the signature checks for responses about other
        // certificates. The times it hands back belong to the response and are not freed here.
        if (OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked_at,
                                  &this_update, &next_update) != 1 ||
            !responder_speaks_for(basic.get(), issuer, pool)) {
            ERR_clear_error();
            continue;
        }
        if (status == V_OCSP_CERTSTATUS_REVOKED) {
            best.status = CertStatus::revoked;
            best.revoked_at = time_of(revoked_at);
            return best;
        }
        // A good answer counts only if it covers `at`, and the loop goes on in case another
        // response says revoked.
        if (status == V_OCSP_CERTSTATUS_GOOD &&
            speaks_for(time_of(this_update), time_of(next_update), at)) {
            best.status = CertStatus::good;
        }
    }
    ERR_clear_error();
    return best;
}

} // namespace

TrustStore::TrustStore(const std::vector<Bytes>& anchors) : store_(X509_STORE_new()) {
    ossl::check(store_ != nullptr, "Could not make a certificate store");
    for (const Bytes& der : anchors) {
        const unsigned char* p = der.data();
        ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        // An anchor that cannot be parsed is skipped rather than failing the store. The store
        // takes its own reference, so `cert` may be released here.
        if (cert) {
            X509_STORE_add_cert(store_.get(), cert.get());
        }
    }
    ERR_clear_error();
}

ChainFacts build_chain(X509* leaf, const std::vector<X509*>& pool, const TrustStore& trust,
                       UtcTime at) {
    ChainFacts out;
    ossl::X509StackPtr untrusted(sk_X509_new_null());
    ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!untrusted || !ctx) {
        ossl::check(false, "Could not check the certificate chain");
    }
    for (X509* c : pool) {
        if (sk_X509_push(untrusted.get(), c) > 0) {
            X509_up_ref(c);
        }
    }
    Seen seen;
    if (X509_STORE_CTX_init(ctx.get(), trust.store(), leaf, untrusted.get()) != 1) {
        ossl::check(false, "Could not check the certificate chain");
    }
    // Set after X509_STORE_CTX_init, which resets the context and would discard them.
    X509_STORE_CTX_set_app_data(ctx.get(), &seen);
    X509_STORE_CTX_set_verify_cb(ctx.get(), record);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // In seconds, as the certificate times are: a date far from today fits, where the system
    // clock's nanoseconds would overflow. Not before 1970: Windows' C library reads no earlier
    // time, and no certificate is valid then.
    X509_VERIFY_PARAM_set_time(
        param, static_cast<time_t>(std::max<long long>(0, at.time_since_epoch().count())));
    // Revocation is checked below from the PDF's own data, not by the chain builder.
    const int verified = X509_verify_cert(ctx.get());
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get()); chain != nullptr) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509* c = sk_X509_value(chain, i);
            // The chain belongs to the context, which is freed on return, so each certificate
            // needs a reference of its own.
            X509_up_ref(c);
            out.chain.emplace_back(c);
        }
    }
    // Keeps the chain from being empty, with the signer's certificate first, even when OpenSSL
    // built none.
    if (out.chain.empty()) {
        X509_up_ref(leaf);
        out.chain.emplace_back(leaf);
    }
    ERR_clear_error();
    // Both parts are needed: errors the callback waved through show only in `seen`, while a
    // failure that ends verification shows only in the return value.
    out.trusted = verified == 1 && !seen.untrusted;
    out.trust_problem = seen.trust_problem;
    out.validity_problem = seen.validity_problem;
    if (out.trusted) {
        out.root = subject_name(out.chain.back().get());
    }
    return out;
}

bool key_usage_allows_signing(X509* cert, std::string& usage) {
    const uint32_t flags = X509_get_extension_flags(cert);
    // A certificate without the key usage extension is not restricted. `usage` is left untouched
    // whenever the answer is true.
    if ((flags & EXFLAG_KUSAGE) == 0) {
        return true;
    }
    const uint32_t ku = X509_get_key_usage(cert);
    if ((ku & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) != 0) {
        return true;
    }
    static const std::pair<uint32_t, const char*> kNames[] = {
        {KU_KEY_ENCIPHERMENT, "key encipherment"},
        {KU_DATA_ENCIPHERMENT, "data encipherment"},
        {KU_KEY_AGREEMENT, "key agreement"},
        {KU_KEY_CERT_SIGN, "certificate signing"},
        {KU_CRL_SIGN, "CRL signing"}};
    // Appends to `usage`, so the caller should pass it empty. Key encipherment with key agreement
    // gives "key encipherment, key agreement".
    for (const auto& [bit, name] : kNames) {
        if ((ku & bit) != 0) {
            usage += (usage.empty() ? "" : ", ") + std::string(name);
        }
    }
    // Reached when no listed bit is set, for instance with an empty key usage.
    if (usage.empty()) {
        usage = "nothing";
    }
    return false;
}

void StatusData::add_crl(const Bytes& der) {
    // d2i moves the pointer it is given, so a copy is passed. Data that does not parse is dropped
    // without an error.
    const unsigned char* p = der.data();
    ossl::X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
    ERR_clear_error();
    if (crl) {
        crls.push_back(std::move(crl));
    }
}

void StatusData::add_ocsp(const Bytes& der) {
    const unsigned char* p = der.data();
    ossl::OcspResponsePtr response(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
    // A response with another status carries no certificate answers. Success says nothing about
    // its signer, which from_ocsp checks later.
    if (response && OCSP_response_status(response.get()) == OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        ossl::OcspBasicPtr basic(OCSP_response_get1_basic(response.get()));
        if (basic) {
            ocsps.push_back(std::move(basic));
        }
    }
    ERR_clear_error();
}

StatusAnswer status_at(X509* cert, X509* issuer, const StatusData& data,
                       const std::vector<X509*>& pool, UtcTime at) {
    // OCSP is asked first and a revocation there settles it. Otherwise the CRLs decide if they
    // revoke or if OCSP knew nothing; an OCSP good stands when the CRLs are silent.
    const StatusAnswer ocsp = from_ocsp(cert, issuer, data, pool, at);
    if (ocsp.status == CertStatus::revoked) {
        return ocsp;
    }
    const StatusAnswer crl = from_crls(cert, issuer, data, at);
    if (crl.status == CertStatus::revoked || ocsp.status == CertStatus::unknown) {
        return crl;
    }
    return ocsp;
}

} // namespace dsc::verify
