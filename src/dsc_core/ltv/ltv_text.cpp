/*
 * Words a Validation as English text and keeps no state. revocation_refusal reports a revoked
 * certificate of the chain, validation_note the certificates whose status is missing; a revoked
 * responder is passed over by the first and worded by the second through why_text. Both walk the
 * checks in order, so that order decides which certificate is reported or gives the reason.
 * day_text and reason_text supply the date and the cause inside the refusal.
 */
#include "ltv/ltv_text.h"

#include "certificate.h"

#include <array>
#include <cstdio>

namespace dsc::ltv {

namespace {

// The name of the certificate's issuer as the certificate itself gives it.
std::string issuer_of(const CertCheck& check) {
    if (!check.issuer_name.empty()) {
        return check.issuer_name;
    }
    return check.cert ? _cn(X509_get_issuer_name(check.cert->get())) : std::string();
}

// The part of the note after the colon.
std::string why_text(const CertCheck& check) {
    // Each text is a fragment that validation_note sets between a colon and a full stop, hence no
    // capital and no closing stop. Gap::none leaves the switch, because a check can count as
    // missing by its status alone.
    switch (check.gap) {
    case Gap::issuer_not_found:
        return "the certificate of " + issuer_of(check) +
               " is not on the token, and no address for it is given";
    case Gap::issuer_unreachable:
        return "could not reach the server that holds the certificate of " + issuer_of(check);
    case Gap::issuer_bad:
        return "the server that should hold the certificate of " + issuer_of(check) +
               " sent something else";
    case Gap::chain_too_long:
        return "the chain of issuers is too long";
    case Gap::no_status_server:
        return "the certificate names no status server";
    case Gap::unreachable:
        return "could not reach the certificate's status server";
    case Gap::timed_out:
        return "the certificate's status server did not answer in time";
    case Gap::bad_answer:
        return "the certificate's status server sent an answer that does not check out";
    case Gap::too_large:
        return "the certificate's status server sent an answer larger than allowed";
    case Gap::unknown:
        return "the issuer's status server does not know the certificate";
    case Gap::crl_too_large:
        return "the issuer's revocation list is too large to add to the PDF";
    case Gap::out_of_time:
        return "the status servers took too long";
    case Gap::none:
        break;
    }
    if (check.status && *check.status == Status::revoked) {
        return "the certificate of the status server that answered was revoked";
    }
    return "the certificate's status could not be checked";
}

// Only a good status with no gap counts as covered: Gap::none with an absent, unknown or revoked
// status is still missing.
bool missing(const CertCheck& check) {
    return check.gap != Gap::none || !check.status || *check.status != Status::good;
}

// One name gives "A", two "A and B", three "A, B and C"; an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        out += i == 0 ? "" : (i + 1 == names.size() ? " and " : ", ");
        out += names[i];
    }
    return out;
}

} // namespace

std::string day_text(UtcTime time) {
    static constexpr std::array<const char*, 12> months = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // floor, unlike a truncating cast, also puts a time before 1970 into its own day: one hour
    // before the epoch is 31-Dec-1969, not 01-Jan-1970.
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time)};
    char text[32];
    std::snprintf(text, sizeof text, "%02u-%s-%04d", static_cast<unsigned>(date.day()),
                  months.at(static_cast<unsigned>(date.month()) - 1),
                  static_cast<int>(date.year()));
    return text;
}

std::string reason_text(int code) {
    // The code is the index, so the empty place at 7 must stay: without it code 8 would read
    // "privilege withdrawn".
    static constexpr std::array<const char*, 11> reasons = {"unspecified",
                                                            "key compromise",
                                                            "CA compromise",
                                                            "affiliation changed",
                                                            "superseded",
                                                            "cessation of operation",
                                                            "certificate hold",
                                                            nullptr,
                                                            "removed from the list",
                                                            "privilege withdrawn",
                                                            "attribute authority compromise"};
    // The sign is tested before the cast: -1, used when an answer gives no reason, would turn into
    // a huge index and make at() throw.
    if (code < 0 || code >= static_cast<int>(reasons.size()) ||
        reasons.at(static_cast<std::size_t>(code)) == nullptr) {
        return "no reason given";
    }
    return reasons.at(static_cast<std::size_t>(code));
}

std::optional<std::string> revocation_refusal(const Validation& validation) {
    for (std::size_t i = 0; i < validation.checks.size(); ++i) {
        const CertCheck& check = validation.checks[i];
        // A revoked responder is no link in the signer's chain, so it does not refuse the
        // signature; validation_note counts it as missing data instead.
        if (check.responder || !check.status || *check.status != Status::revoked) {
            continue;
        }
        const std::string when =
            day_text(check.revocation.at) + " (" + reason_text(check.revocation.reason) + ")";
        // The first check is taken as the signer's own certificate; a later one is an issuer's and
        // gets the sentence that names it.
        if (i == 0) {
            return "This certificate was revoked by its issuer on " + when +
                   ". A signature made with it is not valid.";
        }
        return "The certificate of its issuer " + check.cert->name + " was revoked on " + when +
               ". A signature made with this certificate is not valid.";
    }
    return std::nullopt;
}

std::string validation_note(const Validation& validation) {
    if (!validation.applies) {
        return {};
    }
    std::vector<std::string> names;
    const CertCheck* first = nullptr;
    // Stays true while no chain certificate is covered. A good responder does not count: signer
    // missing and responder good still gives the short sentence, while signer good and issuer
    // missing gives the one with names.
    bool all_missing = true;
    for (const CertCheck& check : validation.checks) {
        if (!missing(check)) {
            all_missing = all_missing && check.responder;
            continue;
        }
        if (first == nullptr) {
            first = &check;
        }
        names.push_back(check.cert ? check.cert->name : std::string());
    }
    if (first == nullptr) {
        return {};
    }
    // Every missing certificate may be named, but the reason is the first one's only.
    const std::string why = why_text(*first);
    if (all_missing) {
        return "The long-term validation data could not be added: " + why + ".";
    }
    return "The long-term validation data for " + joined(names) + " could not be added: " + why +
           ".";
}

std::vector<std::string> chain_names(const Validation& validation) {
    std::vector<std::string> names;
    // Starts at 1 to leave out the signer; an empty chain gives no names.
    for (std::size_t i = 1; i < validation.chain.size(); ++i) {
        names.push_back(validation.chain[i]->name);
    }
    return names;
}

} // namespace dsc::ltv
