/*
 * Builds OCSP requests and turns an OCSP response or a revocation list into a StatusAnswer, or
 * throws BadAnswer. Both checks parse the DER, settle whose signature it must bear, verify that
 * signature and test the dates before they set a status, so a caller gets no status from data that
 * failed a step. Those failures leave through refuse, and check_times fills in next_update on both
 * paths. The only state the calls share is OpenSSL's error queue, cleared on refusal and on
 * success.
 */
#include "ltv/revocation.h"

#include "certificate.h"

namespace dsc::ltv {

namespace {

// Being noreturn, it lets callers use a value right after testing it, as check_times does with
// *issued. Emptying the queue keeps these errors from being taken for those of a later OpenSSL
// call.
[[noreturn]] void refuse(const std::string& why) {
    ERR_clear_error();
    throw BadAnswer(why);
}

// The answer's own times must be sane at `now`: issued no later than now (give or take the
// skew), and still current (its nextUpdate not past), or, without nextUpdate, not too old.
void check_times(const ASN1_TIME* this_update, const ASN1_TIME* next_update, UtcTime now,
                 const Freshness& freshness, StatusAnswer& answer) {
    // An unreadable date is refused like a future one. With the default skew of 300 s and now at
    // 12:00, an answer dated 12:04 passes and one dated 12:06 does not.
    const std::optional<UtcTime> issued = _utc_time(this_update);
    if (!issued || *issued > now + freshness.skew) {
        refuse("it is dated in the future");
    }
    // Without nextUpdate the age alone decides, with no skew added: by default an answer 24 hours
    // old passes and one a second older does not. answer.next_update then stays empty.
    if (next_update == nullptr) {
        if (*issued + freshness.max_age_without_next < now) {
            refuse("it is too old");
        }
        return;
    }
    const std::optional<UtcTime> next = _utc_time(next_update);
    if (!next || *next < *issued || *next + freshness.skew < now) {
        refuse("it is out of date");
    }
    answer.next_update = next;
}

// The single answer about `cert`, matched by certificate ID in whatever hash the responder
// used.
OCSP_SINGLERESP* single_for(OCSP_BASICRESP* basic, const Cert& cert, const Cert& issuer) {
    for (int i = 0; i < OCSP_resp_count(basic); ++i) {
        OCSP_SINGLERESP* single = OCSP_resp_get0(basic, i);
        auto* id = const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(single));
        ASN1_OBJECT* hash = nullptr;
        if (id == nullptr || OCSP_id_get0_info(nullptr, &hash, nullptr, nullptr, id) != 1) {
            continue;
        }
        const EVP_MD* md = EVP_get_digestbyobj(hash);
        if (md == nullptr) {
            continue;
        }
        // An ID holds hashes, so ours is made anew with the entry's own digest; IDs made with
        // different digests would not match. An entry with an unknown digest is skipped, not
        // refused, since another may fit.
        const ossl::OcspCertIdPtr ours(OCSP_cert_to_id(md, cert.get(), issuer.get()));
        if (ours && OCSP_id_cmp(ours.get(), id) == 0) {
            return single;
        }
    }
    return nullptr;
}

// Who signed the answer: the issuer itself (null), or a delegated responder the issuer
// authorised. Throws BadAnswer otherwise.
CertRef authorised_signer(OCSP_BASICRESP* basic, const Cert& issuer, STACK_OF(X509) * extra,
                          UtcTime now) {
    X509* signer = nullptr;
    // This only finds the certificate the answer names, in extra or in the answer itself; it
    // proves no signature.
    if (OCSP_resp_get0_signer(basic, &signer, extra) != 1 || signer == nullptr) {
        refuse("it names a signer whose certificate it does not carry");
    }
    if (X509_cmp(signer, issuer.get()) == 0) {
        return nullptr;
    }
    CertRef responder = copy_cert(signer);
    if (!responder || !issued_by(*responder, issuer) || !ocsp_signing(*responder) ||
        !valid_at(*responder, now)) {
        refuse("it is signed by a certificate the issuer did not authorise to answer");
    }
    return responder;
}

} // namespace

Bytes ocsp_request(const Cert& cert, const Cert& issuer) {
    const ossl::OcspRequestPtr request(OCSP_REQUEST_new());
    ossl::OcspCertIdPtr id(OCSP_cert_to_id(EVP_sha1(), cert.get(), issuer.get()));
    ossl::check(request && id && OCSP_request_add0_id(request.get(), id.get()) != nullptr,
                "Could not make the OCSP request");
    // Without the release the ID would be freed twice. It follows the check so that a failed add
    // still leaves the ID with its owner.
    static_cast<void>(id.release()); // now the request's
    unsigned char* der = nullptr;
    const int len = i2d_OCSP_REQUEST(request.get(), &der);
    const ossl::BytesPtr<> owner(der);
    ossl::check(len > 0, "Could not encode the OCSP request");
    return {der, der + len};
}

StatusAnswer check_ocsp(const Bytes& response, const Cert& cert, const Cert& issuer, UtcTime now,
                        const Freshness& freshness) {
    const unsigned char* p = response.data();
    const ossl::OcspResponsePtr resp(
        d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(response.size())));
    if (!resp) {
        refuse("it is not an OCSP response");
    }
    const int code = OCSP_response_status(resp.get());
    if (code != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        refuse(std::string("the responder answered \"") + OCSP_response_status_str(code) + "\"");
    }
    const ossl::OcspBasicPtr basic(OCSP_response_get1_basic(resp.get()));
    if (!basic) {
        refuse("it holds no basic response");
    }
    // The issuer may sign without carrying its own certificate.
    const ossl::X509StackPtr extra(sk_X509_new_null());
    // The stack gets a reference of its own to the issuer; when the push fails, nothing holds that
    // reference and it is given back by hand.
    if (!extra || X509_up_ref(issuer.get()) != 1) {
        refuse("out of memory");
    }
    if (sk_X509_push(extra.get(), issuer.get()) <= 0) {
        X509_free(issuer.get());
        refuse("out of memory");
    }

    StatusAnswer answer;
    // Needed besides the signature check below: OCSP_NOVERIFY leaves out the chain, so without
    // this step a good signature by any certificate the answer carries would pass.
    answer.responder = authorised_signer(basic.get(), issuer, extra.get(), now);
    // The signature alone: who may sign was decided above, and the issuer's own chain is
    // gathered apart.
    if (OCSP_basic_verify(basic.get(), extra.get(), nullptr, OCSP_NOVERIFY) != 1) {
        refuse("its signature does not verify");
    }
    OCSP_SINGLERESP* single = single_for(basic.get(), cert, issuer);
    if (single == nullptr) {
        refuse("it is about another certificate");
    }
    int reason = -1;
    ASN1_GENERALIZEDTIME* revoked_at = nullptr;
    ASN1_GENERALIZEDTIME* this_update = nullptr;
    ASN1_GENERALIZEDTIME* next_update = nullptr;
    const int status =
        OCSP_single_get0_status(single, &reason, &revoked_at, &this_update, &next_update);
    // The dates are tested before the status is looked at, so an expired "good" is refused.
    check_times(this_update, next_update, now, freshness, answer);
    switch (status) {
    case V_OCSP_CERTSTATUS_GOOD:
        answer.status = Status::good;
        break;
    case V_OCSP_CERTSTATUS_REVOKED: {
        const std::optional<UtcTime> at = _utc_time(revoked_at);
        if (!at) {
            refuse("it gives no readable revocation time");
        }
        answer.status = Status::revoked;
        answer.revocation = {*at, reason};
        break;
    }
    case V_OCSP_CERTSTATUS_UNKNOWN:
        answer.status = Status::unknown;
        break;
    default:
        refuse("its status cannot be read");
    }
    ERR_clear_error();
    return answer;
}

StatusAnswer check_crl(const Bytes& crl_der, const Cert& cert, const Cert& issuer, UtcTime now,
                       const Freshness& freshness) {
    const unsigned char* p = crl_der.data();
    const ossl::X509CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(crl_der.size())));
    if (!crl) {
        refuse("it is not a revocation list");
    }
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_issuer_name(cert.get())) != 0) {
        refuse("it is another issuer's list");
    }
    // The key is the issuer's own, so a list signed with a separate key is refused. The call can
    // return a negative value on error, hence the test against 1.
    if (X509_CRL_verify(crl.get(), X509_get0_pubkey(issuer.get())) != 1) {
        refuse("its signature does not verify");
    }
    // A certificate absent from a delta list may still stand in its base list, so absence would
    // not prove it good. An index of 0 or more means the extension was found.
    if (X509_CRL_get_ext_by_NID(crl.get(), NID_delta_crl, -1) >= 0) {
        refuse("it lists only the changes since another list");
    }
    StatusAnswer answer;
    check_times(X509_CRL_get0_lastUpdate(crl.get()), X509_CRL_get0_nextUpdate(crl.get()), now,
                freshness, answer);
    X509_REVOKED* entry = nullptr;
    // 1: listed; 2: listed as removeFromCRL (a hold lifted), which is good again.
    if (X509_CRL_get0_by_serial(crl.get(), &entry, X509_get0_serialNumber(cert.get())) == 1) {
        const std::optional<UtcTime> at = _utc_time(X509_REVOKED_get0_revocationDate(entry));
        if (!at) {
            refuse("it gives no readable revocation time");
        }
        answer.status = Status::revoked;
        answer.revocation.at = *at;
        // The reason is an optional extension of the entry; without it the code is -1, which
        // reason_text words as "no reason given".
        const ossl::Asn1EnumeratedPtr code(static_cast<ASN1_ENUMERATED*>(
            X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr)));
        answer.revocation.reason = code ? static_cast<int>(ASN1_ENUMERATED_get(code.get())) : -1;
    } else {
        // Absence can mean good only because the steps above showed the list to be the issuer's,
        // current and not a delta.
        answer.status = Status::good;
    }
    ERR_clear_error();
    return answer;
}

} // namespace dsc::ltv
