/*
 * Turns the facts gathered about a signature into worded lines, each with a level, and a one-line
 * verdict. make_report fills in names and times, then runs integrity, certificate, revocation and
 * summary in that order, because the later steps read what the earlier ones wrote into the
 * SignatureReport. A broken signature skips the middle two. file_summary works on the finished
 * reports, so it has to come after them.
 */
#include "verify/verdicts.h"

#include "verify/names.h"

namespace dsc::verify {

namespace {

Line good(std::string text) {
    return {Level::good, std::move(text)};
}
Line warning(std::string text) {
    return {Level::warning, std::move(text)};
}
Line bad(std::string text) {
    return {Level::bad, std::move(text)};
}

// Needs the enumerators of Level to be ordered from good up to bad. An empty list gives good,
// which is why integrity adds a line on each of its paths.
Level worst(const std::vector<Line>& lines) {
    Level l = Level::good;
    for (const Line& line : lines) {
        l = std::max(l, line.level);
    }
    return l;
}

std::string joined(const std::vector<std::string>& parts, const char* last_joint) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            // The last joint stands only before the final part: a, b and c with " and " give "a, b
            // and c", while a single part gets no joint.
            out += i + 1 == parts.size() ? last_joint : ", ";
        }
        out += parts[i];
    }
    return out;
}

// "Document changed after this signature: ..." with what the later revisions did.
Line changes_line(const Changes& c, bool readable) {
    // Comes first because integrity also sets other for an unreadable revision, and the sentence
    // about changed content further down would claim more than is known.
    if (!readable) {
        return bad("Document changed after this signature; what changed cannot be worked out, "
                   "because the signed revision cannot be read on its own.");
    }
    std::vector<std::string> parts;
    if (c.signatures) {
        parts.emplace_back("later signatures were added");
    }
    if (c.long_term_data) {
        // "Their" points back to the later signatures named just before, so this part has to
        // follow that one.
        parts.emplace_back(c.signatures ? "their long-term validation data"
                                        : "long-term validation data was added");
    }
    if (c.form_fields) {
        parts.emplace_back("form fields were filled in");
    }
    if (c.other) {
        parts.emplace_back("other content was changed (pages, text or annotations)");
    }
    if (parts.empty()) {
        return good("Document changed after this signature: only in its structure, with no "
                    "change a reader shows.");
    }
    std::string text = "Document changed after this signature: " + joined(parts, " and ") + ".";
    // The gravest kind decides the level: filled fields together with other changes are bad,
    // filled fields without them a warning, and later signatures or validation data alone are
    // good.
    if (c.other) {
        return bad(text + " What a reader shows now is not what was signed.");
    }
    if (c.form_fields) {
        return warning(text);
    }
    return good(text);
}

// Each failed check adds one line and returns without setting r.integrity, so the report has to
// start out as broken. The order runs from faults of structure to the cryptographic results, so
// the line names the earliest cause. f.range and f.found must point to objects.
void integrity(const SignatureFacts& f, SignatureReport& r) {
    const RangeFacts& range = *f.range;
    const FoundSignature& found = *f.found;
    if (!range.problem.empty()) {
        r.integrity_lines.push_back(bad(range.problem));
        return;
    }
    if (!f.cms.problem.empty()) {
        r.integrity_lines.push_back(bad(f.cms.problem));
        return;
    }
    if (!f.cms.digest_problem.empty()) {
        r.integrity_lines.push_back(bad(f.cms.digest_problem));
        return;
    }
    if (!f.checked_digest) {
        r.integrity_lines.push_back(bad("The signature cannot be checked."));
        return;
    }
    // Tested before the signature, since a wrong digest tells the reader that the signed bytes
    // differ, which is more precise than a failed verification.
    if (!f.digest.digest_ok) {
        r.integrity_lines.push_back(
            bad("The signed bytes were changed after signing: their digest does not match "
                "the signature."));
        return;
    }
    if (!f.digest.signature_ok) {
        r.integrity_lines.push_back(
            bad(found.doc_timestamp ? "The time stamp's signature does not verify."
                                    : "The signature does not verify with the certificate's key."));
        return;
    }
    // A verified signature alone does not settle which certificate was meant, as two certificates
    // can hold the same key. The signed attribute names one, and it has to be the one used.
    if (f.cms.ess_mismatch) {
        r.integrity_lines.push_back(bad("The signed attributes name another certificate than "
                                        "the one that signed."));
        return;
    }
    r.covers_whole_file = range.whole_file;
    // The signature holds without its time stamp; only the time it claims is not proven.
    const auto time_stamp_note = [&] {
        if (!f.cms.time_stamp_problem.empty()) {
            r.integrity_lines.push_back(warning(f.cms.time_stamp_problem));
        }
    };
    const char* verifies = found.doc_timestamp
                               ? "the digest matches and the time stamp's signature verifies"
                               : "the digest matches and the signature verifies with the "
                                 "certificate's key";
    // No later revision can exist here, so found.later is not read and r.changes stays as it was.
    if (range.whole_file) {
        r.integrity = Integrity::intact;
        r.integrity_lines.push_back(good(std::string("Not changed since it was signed: the "
                                                     "signature covers the whole file, ") +
                                         verifies + "."));
        time_stamp_note();
        return;
    }
    r.integrity = Integrity::changed_after;
    // An unreadable revision counts as other, so r.changes does not look empty when nothing could
    // be compared. This has to be set before changes_line is called with it.
    r.changes = {found.later.signatures, found.later.long_term_data, found.later.form_fields,
                 found.later.other || !found.revision_readable};
    r.integrity_lines.push_back(
        good(std::string("The revision this signature signed is intact: ") + verifies + "."));
    r.integrity_lines.push_back(changes_line(r.changes, found.revision_readable));
    time_stamp_note();
}

void certificate(const SignatureFacts& f, SignatureReport& r) {
    const ChainFacts& chain = f.chain;
    // With no certificate there is nothing to judge: r.trust keeps its initial value and no lines
    // are added.
    if (chain.chain.empty()) {
        return;
    }
    for (const auto& c : chain.chain) {
        r.chain.push_back(subject_name(c.get()));
    }
    if (chain.trusted) {
        r.trust = Trust::trusted;
        r.root = chain.root;
        r.certificate_lines.push_back(good("Trusted: chains to " + chain.root));
    } else {
        r.trust = Trust::untrusted;
        // A named trust problem is bad and makes the signature not valid. An issuer that is merely
        // unknown leaves only the warning that follows.
        if (!chain.trust_problem.empty()) {
            r.certificate_lines.push_back(bad(chain.trust_problem));
        }
        r.certificate_lines.push_back(warning("The issuer is not trusted on this computer"));
    }
    if (chain.validity_problem.empty()) {
        r.certificate_lines.push_back(good("Valid at the signing time"));
    } else {
        r.certificate_lines.push_back(
            bad("Not valid at the signing time: " + chain.validity_problem));
    }
    // The key usage line is for signatures only; a document time stamp gets none.
    if (!f.found->doc_timestamp) {
        r.certificate_lines.push_back(
            f.key_usage_ok ? good("Key usage allows signing")
                           : bad("Key usage does not allow signing (the certificate is meant "
                                 "for " +
                                 f.key_usage + ")"));
    }
}

void revocation(const SignatureFacts& f, SignatureReport& r) {
    const auto& certs = f.revocation.certs;
    if (certs.empty()) {
        r.revocation = Revocation::not_checked;
        X509* leaf = f.chain.chain.empty() ? nullptr : f.chain.chain.front().get();
        r.revocation_line = warning(
            leaf == nullptr ? "Not checked (no certificate)"
            : X509_check_issued(leaf, leaf) == X509_V_OK
                ? "Not checked (the certificate is self-signed: no issuer publishes its status)"
                : "Not checked (the issuer's certificate is not in the PDF)");
        // The check can leave entries in OpenSSL's error queue, and a later call that reads the
        // queue would take them for its own.
        ERR_clear_error();
        return;
    }
    const bool stamped = f.cms.time_stamp.has_value();
    // A revoked certificate is looked for along the whole chain before anything else, so a revoked
    // issuer is reported even when the signer's own status is unknown. The first one found
    // decides.
    for (size_t i = 0; i < certs.size(); ++i) {
        const StatusAnswer& a = certs[i].answer;
        if (a.status != CertStatus::revoked) {
            continue;
        }
        r.revocation = Revocation::revoked;
        std::string text = "Revoked on ";
        text += a.revoked_at ? utc_text(*a.revoked_at) : "an unknown date";
        // An unknown date is taken as before, the stricter reading. So is the very moment of
        // signing: revoked at 12:00 and signed at 12:00 is bad.
        const bool before = !a.revoked_at || *a.revoked_at <= f.at;
        text += before    ? ", before the signing time"
                : stamped ? ", after the time-stamped signing time"
                          : ", after the signing time it claims";
        if (i > 0) {
            text += " (the issuer's certificate " + certs[i].name + ")";
        }
        // Revoked later is good if a time stamp proves the signing time, but only a warning if the
        // time is the signer's own claim. r.revocation says revoked in each case.
        r.revocation_line = before ? bad(text) : stamped ? good(text) : warning(text);
        return;
    }
    const CertRevocation& leaf = certs.front();
    // The loop above returned for any revoked certificate, so a status other than good means here
    // that no answer was found. The first entry is the signer's certificate, and without its
    // status the issuers' do not count.
    if (leaf.answer.status != CertStatus::good) {
        r.revocation = Revocation::not_checked;
        if (f.online) {
            r.revocation_line =
                warning("Not checked: the issuer gave no answer" +
                        (leaf.failure.empty() ? std::string() : " (" + leaf.failure + ")"));
        } else {
            r.revocation_line = warning("Not checked (no status data inside the PDF)");
        }
        return;
    }
    r.revocation = Revocation::good;
    bool any_online = false;
    bool any_inside = false;
    std::vector<std::string> unchecked;
    for (const CertRevocation& c : certs) {
        if (c.answer.status == CertStatus::good) {
            (c.online ? any_online : any_inside) = true;
        } else {
            unchecked.push_back(c.name);
        }
    }
    // The signer's certificate is good at this point, so at least one of the two flags is set and
    // the last branch means inside only.
    std::string source = any_inside && any_online ? "from data inside the PDF and checked online"
                         : any_online             ? "checked online"
                                                  : "from data inside the PDF";
    if (unchecked.empty()) {
        r.revocation_line = good("Good at signing time, " + source);
    } else {
        // r.revocation stays good although the line is a warning. summary looks for exactly this
        // pair to give its reason.
        r.revocation_line =
            warning("Good at signing time, " + source +
                    "; not checked for the issuer's certificate " + joined(unchecked, " and "));
    }
}

void summary(const SignatureFacts& f, SignatureReport& r) {
    const std::string who = r.signer.empty() ? std::string("an unknown signer") : r.signer;
    // The order matters: if several lines are bad, the first becomes the summary, so integrity
    // comes before certificate and revocation.
    std::vector<Line> all = r.integrity_lines;
    all.insert(all.end(), r.certificate_lines.begin(), r.certificate_lines.end());
    if (!r.revocation_line.text.empty()) {
        all.push_back(r.revocation_line);
    }
    const Level level = worst(all);
    if (level == Level::bad) {
        for (const Line& l : all) {
            if (l.level == Level::bad) {
                r.summary =
                    bad(l.text.rfind("Not valid", 0) == 0 ? l.text : "Not valid: " + l.text);
                return;
            }
        }
    }
    const std::string what = r.time_stamp ? "Time stamp by " + who : "Signed by " + who;
    if (level == Level::warning) {
        // The reasons are worked out from the report's fields, not from the texts of the lines, so
        // a new kind of warning needs a test here as well. If none applies, the sentence ends
        // after "and intact".
        std::vector<std::string> reasons;
        if (r.trust == Trust::untrusted) {
            reasons.emplace_back("the issuer is not trusted on this computer");
        }
        if (r.changes.form_fields) {
            reasons.emplace_back("form fields were filled in after it");
        }
        if (r.revocation == Revocation::not_checked) {
            reasons.emplace_back("revocation was not checked");
        }
        if (r.revocation == Revocation::revoked) {
            reasons.emplace_back("the certificate was revoked after the signing time it claims");
        }
        if (r.revocation == Revocation::good && r.revocation_line.level == Level::warning) {
            reasons.emplace_back("revocation was not checked for every issuer");
        }
        if (!f.cms.time_stamp_problem.empty()) {
            reasons.emplace_back("its time stamp does not hold");
        }
        r.summary = warning(what + " and intact" + (reasons.empty() ? "" : ", but ") +
                            joined(reasons, " and ") + ".");
        return;
    }
    // An untrusted chain adds a warning and cannot get this far. A signature with later revisions
    // can, so the wording then vouches for its revision and not for the whole file.
    r.summary =
        good("Valid: " + std::string(r.time_stamp ? "time stamp by " : "signed by ") + who + ", " +
             (r.integrity == Integrity::intact ? "unchanged since" : "its revision unchanged") +
             ", and trusted.");
}

} // namespace

SignatureReport make_report(const SignatureFacts& f) {
    SignatureReport r;
    const FoundSignature& found = *f.found;
    r.field = shown(found.field);
    r.time_stamp = found.doc_timestamp;
    r.reason = shown(found.reason);
    r.location = shown(found.location);
    // PDF names carry a leading slash, which is cut off: /adbe.pkcs7.detached becomes
    // adbe.pkcs7.detached. The test for empty is needed because substr(1) throws on an empty
    // string.
    r.sub_filter = shown(found.subfilter.empty() ? found.subfilter : found.subfilter.substr(1));
    // The dictionary's /M is preferred; the time inside the CMS serves only if /M cannot be read
    // as a date. Both are claims, and a time from a time stamp is kept apart in time_stamp_time.
    if (const auto claimed = read_pdf_date(found.signing_time)) {
        r.claimed_time = claimed->text;
    } else if (f.cms.signing_time) {
        r.claimed_time = utc_text(*f.cms.signing_time);
    }
    if (f.cms.time_stamp) {
        r.time_stamp_time = utc_text(*f.cms.time_stamp);
    }
    r.digest = f.cms.digest_name;
    // A document time stamp is signed by the time stamping authority, so its certificate takes the
    // signer's place.
    X509* who = found.doc_timestamp ? f.cms.tsa.get() : f.cms.signer.get();
    if (who != nullptr) {
        r.signer = subject_name(who);
        r.organisation = organisation(who);
        r.issuer = issuer_name(who);
    } else if (!found.name.empty()) {
        // /Name is plain text in the signature dictionary that no certificate backs, so it is used
        // only when there is no certificate.
        r.signer = shown(found.name);
    }
    integrity(f, r);
    // For a broken signature, lines about trust or revocation would vouch for a certificate that
    // is not shown to have signed these bytes.
    if (r.integrity != Integrity::broken) {
        certificate(f, r);
        revocation(f, r);
    }
    summary(f, r);
    return r;
}

// Builds a report without any SignatureFacts. The reason goes only into the integrity line, and
// the summary stays general, so file_summary counts the signature as bad like any other failure.
SignatureReport unchecked_report(const FoundSignature& found, const std::string& why) {
    SignatureReport r;
    r.field = shown(found.field);
    r.time_stamp = found.doc_timestamp;
    r.integrity_lines.push_back(bad("The signature cannot be checked (" + shown(why) + ")."));
    r.summary = bad("Not valid: the signature cannot be checked.");
    return r;
}

Line file_summary(const Report& report) {
    // An error outranks the count below; otherwise a file that could not be read would be reported
    // as holding no signature.
    if (!report.error.empty()) {
        return bad(report.error);
    }
    const size_t n = report.signatures.size();
    if (n == 0) {
        return warning("This PDF holds no signature.");
    }
    size_t bad_count = 0;
    size_t warned = 0;
    for (const SignatureReport& s : report.signatures) {
        bad_count += s.summary.level == Level::bad ? 1 : 0;
        warned += s.summary.level == Level::warning ? 1 : 0;
    }
    const std::string count = std::to_string(n);
    // Bad outranks warning: with one bad and two warned out of three, the text is "1 of 3
    // signatures are not valid."
    if (bad_count > 0) {
        return bad(n == 1 ? "The signature is not valid."
                          : std::to_string(bad_count) + " of " + count + " signatures are " +
                                "not valid.");
    }
    if (warned > 0) {
        // "All" holds even if only one of them has a warning, because none is bad at this point.
        return warning(n == 1 ? "The signature is intact, with warnings below."
                              : "All " + count + " signatures are intact, with warnings below.");
    }
    return good(n == 1 ? "The signature is valid." : "All " + count + " signatures are valid.");
}

} // namespace dsc::verify
