// check_pdf: each signature's byte range, digest, signature, certificate chain and revocation
// status, put into the report's words (verdicts.cpp).
#include "dsc_core/verify.h"
#include "dsc_platform/platform.h"
#include "pdf/pdf_types.h"
#include "verify/byte_range.h"
#include "verify/chain_check.h"
#include "verify/cms_check.h"
#include "verify/names.h"
#include "verify/online.h"
#include "verify/pdf_signatures.h"
#include "verify/verdicts.h"

#include <algorithm>
#include <new>
#include <numeric>

namespace dsc::verify {

namespace {

// Most times Check online follows caIssuers up a chain.
constexpr int max_fetched_levels = 4;

Bytes to_bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

// What every signature of one file shares: the roots, the /DSS, what was fetched.
struct FileContext {
    std::string_view pdf;
    const CheckOptions& options;
    TrustStore trust;
    std::vector<ossl::X509Ptr> dss_certs;
    StatusData dss_status;
    std::vector<ossl::X509Ptr> fetched;
    StatusData fetched_status;
    std::optional<Online> online;
};

std::vector<X509*> pool_for(const FileContext& file, const CmsFacts& cms) {
    std::vector<X509*> pool;
    for (const auto& c : cms.certs) {
        pool.push_back(c.get());
    }
    for (const auto& c : file.dss_certs) {
        pool.push_back(c.get());
    }
    for (const auto& c : file.fetched) {
        pool.push_back(c.get());
    }
    return pool;
}

// The chain, with caIssuers followed online while it does not reach a trusted root.
ChainFacts chain_for(FileContext& file, const CmsFacts& cms, X509* leaf, UtcTime at) {
    ChainFacts chain = build_chain(leaf, pool_for(file, cms), file.trust, at);
    for (int level = 0; file.online && !chain.trusted && level < max_fetched_levels; ++level) {
        X509* top = chain.chain.back().get();
        if (X509_check_issued(top, top) == X509_V_OK) {
            break; // a self-signed root nobody here trusts: nothing more to fetch
        }
        std::vector<ossl::X509Ptr> found = file.online->issuers_of(top);
        if (found.empty()) {
            break;
        }
        for (auto& c : found) {
            file.fetched.push_back(std::move(c));
        }
        chain = build_chain(leaf, pool_for(file, cms), file.trust, at);
    }
    ERR_clear_error();
    return chain;
}

// The status of each certificate of the chain that has its issuer in it.
RevocationFacts revocation_for(FileContext& file, const CmsFacts& cms, const ChainFacts& chain,
                               UtcTime at) {
    RevocationFacts out;
    StatusData carried;
    for (const Bytes& der : cms.crls) {
        carried.add_crl(der);
    }
    for (const Bytes& der : cms.ocsps) {
        carried.add_ocsp(der);
    }
    const std::vector<X509*> pool = pool_for(file, cms);
    for (size_t i = 0; i + 1 < chain.chain.size(); ++i) {
        X509* cert = chain.chain[i].get();
        X509* issuer = chain.chain[i + 1].get();
        CertRevocation r;
        r.name = subject_name(cert);
        StatusAnswer a = status_at(cert, issuer, carried, pool, at);
        if (a.status != CertStatus::revoked) {
            const StatusAnswer dss = status_at(cert, issuer, file.dss_status, pool, at);
            if (dss.status != CertStatus::unknown) {
                a = dss;
            }
        }
        if (a.status == CertStatus::unknown && file.online) {
            if (file.online->status_of(cert, issuer, file.fetched_status)) {
                a = status_at(cert, issuer, file.fetched_status, pool, at);
                r.online = a.status != CertStatus::unknown;
            } else {
                r.failure = file.online->failure();
            }
        }
        r.answer = a;
        out.certs.push_back(std::move(r));
    }
    return out;
}

SignatureReport check_one(FileContext& file, const FoundSignature& found, const RangeFacts& range,
                          RangeHasher& hasher) {
    SignatureFacts facts;
    facts.found = &found;
    facts.range = &range;
    facts.now = file.options.now;
    facts.online = file.online.has_value();
    if (!found.has_contents || !range.problem.empty()) {
        return make_report(facts);
    }
    facts.cms = read_cms(range.contents, found.doc_timestamp);
    const CmsFacts& cms = facts.cms;
    if (!cms.problem.empty() || cms.md == nullptr) {
        return make_report(facts);
    }
    const Bytes digest = hasher.digest(cms.md, range.ranges);
    facts.digest = check_document_digest(cms, digest);
    facts.checked_digest = true;

    const std::optional<PdfDate> claimed = read_pdf_date(found.signing_time);
    if (cms.time_stamp) {
        facts.at = *cms.time_stamp;
    } else if (claimed) {
        facts.at = claimed->utc;
    } else if (cms.signing_time) {
        facts.at = *cms.signing_time;
    } else {
        facts.at = file.options.now;
    }
    X509* leaf = found.doc_timestamp ? cms.tsa.get() : cms.signer.get();
    if (leaf == nullptr) {
        return make_report(facts);
    }
    facts.chain = chain_for(file, cms, leaf, facts.at);
    facts.key_usage_ok = found.doc_timestamp || key_usage_allows_signing(leaf, facts.key_usage);
    facts.revocation = revocation_for(file, cms, facts.chain, facts.at);
    return make_report(facts);
}

} // namespace

Report check_pdf(std::span<const unsigned char> bytes, const CheckOptions& options) {
    Report report;
    report.online = options.online != nullptr;
    const std::string_view pdf(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // A protected PDF's strings may be RC4, which OpenSSL keeps in its legacy provider.
    platform::use_program_crypto_modules();
    PdfSignatures sigs;
    try {
        sigs = read_signatures(pdf);
    } catch (const pdf::PdfError& e) {
        report.error = e.what();
        report.summary = file_summary(report);
        return report;
    }
    // Nothing the file holds may end the check: past reading it, a failure is one signature's.
    FileContext file{pdf, options, TrustStore(options.trust_anchors), {}, {}, {}, {}, {}};
    if (options.online != nullptr) {
        file.online.emplace(*options.online);
    }
    for (const std::string& der : sigs.dss.certs) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        if (ossl::X509Ptr c(d2i_X509(nullptr, &p, static_cast<long>(der.size()))); c) {
            file.dss_certs.push_back(std::move(c));
        }
    }
    ERR_clear_error();
    for (const std::string& der : sigs.dss.ocsps) {
        file.dss_status.add_ocsp(to_bytes(der));
    }
    for (const std::string& der : sigs.dss.crls) {
        file.dss_status.add_crl(to_bytes(der));
    }

    std::vector<RangeFacts> ranges;
    ranges.reserve(sigs.signatures.size());
    std::vector<size_t> ends;
    for (const FoundSignature& s : sigs.signatures) {
        ranges.push_back(check_byte_range(pdf, s));
        ends.push_back(ranges.back().problem.empty() ? ranges.back().end : 0);
    }
    try {
        find_later_changes(pdf, sigs.signatures, ends);
    } catch (const pdf::PdfError&) {
        // Read once already, so the final revision is sound: each signature not yet told
        // then says its revision cannot be read on its own.
    }

    // Oldest first: by where each signature's revision ends; unsound ranges last.
    std::vector<size_t> order(sigs.signatures.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const size_t ea = ends[a] == 0 ? SIZE_MAX : ends[a];
        const size_t eb = ends[b] == 0 ? SIZE_MAX : ends[b];
        return ea < eb;
    });
    RangeHasher hasher(pdf);
    for (size_t i : order) {
        SignatureReport r;
        try {
            r = check_one(file, sigs.signatures[i], ranges[i], hasher);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            r = unchecked_report(sigs.signatures[i], e.what());
        }
        r.number = static_cast<int>(report.signatures.size()) + 1;
        report.signatures.push_back(std::move(r));
    }
    report.summary = file_summary(report);
    return report;
}

std::vector<Bytes> system_trust_anchors() {
    return platform::system_root_certificates();
}

} // namespace dsc::verify
