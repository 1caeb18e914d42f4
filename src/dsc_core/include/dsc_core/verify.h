#pragma once

// Checking a signed PDF as its recipient's reader will: who signed it and when, whether the
// signed bytes are intact and what later revisions changed, whether the signer's certificate
// chains to a root this computer trusts and was valid at the signing time, and its revocation
// status from the data inside the PDF (or, when asked, fetched from the issuers). The answer is
// a plain report; check_pdf never throws for anything the file holds: a file it cannot read is
// a report with `error` set.
#include "dsc_core/types.h"

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dsc::verify {

// The colour of a line or a summary: green, amber, red.
enum class Level { good, warning, bad };

// One statement of the report, in words, with its colour.
struct Line {
    Level level = Level::good;
    std::string text;
};

enum class Integrity {
    intact,        // the signed bytes, the digest and the signature all hold; nothing after them
    changed_after, // they hold for this signature's revision, and later revisions follow
    broken,        // the digest does not match, the signature does not verify, or the byte
                   // range is not sound
};

// What revisions after a signature changed.
struct Changes {
    bool signatures = false;     // later signatures, time stamps and their fields
    bool long_term_data = false; // validation data (/DSS)
    bool form_fields = false;    // form fields filled in
    bool other = false;          // anything else (pages, content, annotations)
};

enum class Trust { trusted, untrusted, no_certificate };
enum class Revocation { good, revoked, not_checked };

struct SignatureReport {
    int number = 0;          // 1 for the oldest
    std::string field;       // the signature field's name
    bool time_stamp = false; // a document time stamp, not a person's signature

    // Who: the certificate's holder, organisation and issuer (common names).
    std::string signer, organisation, issuer;
    // When: the signing time the signature claims, and a time stamp's time when one is there,
    // both as "15-Jan-2026 10:30:00 +05:30"; empty when absent.
    std::string claimed_time, time_stamp_time;
    std::string reason, location;
    std::string sub_filter; // "ETSI.CAdES.detached"
    std::string digest;     // "SHA-256"

    Integrity integrity = Integrity::broken;
    bool covers_whole_file = false;
    Changes changes;
    std::vector<Line> integrity_lines;

    Trust trust = Trust::no_certificate;
    std::string root;                    // the trusted root's name when trusted
    std::vector<std::string> chain;      // holder names, the signer's first
    std::vector<Line> certificate_lines; // trust, validity at the signing time, key usage

    Revocation revocation = Revocation::not_checked;
    Line revocation_line;

    Line summary; // one sentence in plain words
};

struct Report {
    std::string error; // the file could not be read as a PDF (a sentence); empty otherwise
    std::vector<SignatureReport> signatures; // oldest first
    bool online = false;                     // issuers were asked (Check online)
    Line summary;                            // one line for the whole file
};

// What Check online asks of the network: a bounded HTTP client (time-out, size cap). An empty
// answer is a failure, whose reason `failure()` then gives.
class Fetcher {
public:
    virtual ~Fetcher() = default;
    virtual std::optional<Bytes> get(const std::string& url) = 0;
    virtual std::optional<Bytes> post(const std::string& url, const std::string& content_type,
                                      const Bytes& body) = 0;
    [[nodiscard]] virtual std::string failure() const = 0;
};

// Plain HTTP (the scheme issuers publish certificates, OCSP and CRLs on), each request bounded
// by `timeout_seconds` and `max_bytes`. Setting `*cancel` makes every later request fail at
// once.
std::unique_ptr<Fetcher> make_http_fetcher(int timeout_seconds, size_t max_bytes,
                                           std::shared_ptr<const std::atomic<bool>> cancel);

struct CheckOptions {
    UtcTime now{};                    // for a signature that claims no time
    std::vector<Bytes> trust_anchors; // DER root certificates this computer trusts
    Fetcher* online = nullptr;        // when set: AIA certificates, OCSP and CRLs are fetched
};

// Checks every signature of the PDF in `bytes`.
Report check_pdf(std::span<const unsigned char> bytes, const CheckOptions& options);

// The report as JSON (one object, keys in a fixed order) and as text for a person (what
// "Copy" puts on the clipboard).
std::string report_json(const Report& report);
std::string report_text(const Report& report);

// "Signature 2 of 3 (Signature2)": the heading of a signature's block, in the text and the
// window alike.
std::string signature_heading(const SignatureReport& signature, size_t count);

// The roots this computer trusts: Windows' trusted root store, or the system's CA bundle.
// Certificates that cannot be parsed are left out; none found gives an empty list.
std::vector<Bytes> system_trust_anchors();

} // namespace dsc::verify
