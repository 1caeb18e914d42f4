// The report as JSON and as text for a person.
#include "dsc_core/verify.h"

#include <cstdio>

namespace dsc::verify {

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a level is added.
const char* level_name(Level l) {
    switch (l) {
    case Level::good:
        return "good";
    case Level::warning:
        return "warning";
    case Level::bad:
        return "bad";
    }
    // Reached only by a value outside the enumeration, which is given the worst level so that it
    // cannot read as good. The three name functions below end in the same cautious way.
    return "bad";
}

const char* integrity_name(Integrity i) {
    switch (i) {
    case Integrity::intact:
        return "intact";
    case Integrity::changed_after:
        return "changed_after";
    case Integrity::broken:
        return "broken";
    }
    return "broken";
}

const char* trust_name(Trust t) {
    switch (t) {
    case Trust::trusted:
        return "trusted";
    case Trust::untrusted:
        return "untrusted";
    case Trust::no_certificate:
        return "no_certificate";
    }
    return "no_certificate";
}

const char* revocation_name(Revocation r) {
    switch (r) {
    case Revocation::good:
        return "good";
    case Revocation::revoked:
        return "revoked";
    case Revocation::not_checked:
        return "not_checked";
    }
    return "not_checked";
}

// A JSON string: UTF-8 kept, quotes, backslashes and control characters escaped.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (const char ch : s) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
        // control characters below. The cast keeps such bytes on the branch that copies them
        // unchanged.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            // Backslash, u, four hex digits and the terminator take 7 bytes, so the buffer
            // suffices for values under 0x20. A line feed, 10, is written with the digits 000a.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string json_line(const Line& l) {
    return "{\"level\":" + quoted(level_name(l.level)) + ",\"text\":" + quoted(l.text) + "}";
}

std::string json_lines(const std::vector<Line>& lines) {
    std::string out = "[";
    for (size_t i = 0; i < lines.size(); ++i) {
        // The comma goes ahead of each item but the first, so there is none to remove at the end,
        // and an empty list gives [].
        out += (i ? "," : "") + json_line(lines[i]);
    }
    return out + "]";
}

std::string json_strings(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i ? "," : "") + quoted(items[i]);
    }
    return out + "]";
}

// The words are added without quotes, which makes them JSON literals and not strings.
const char* boolean(bool b) {
    return b ? "true" : "false";
}

// Builds the object by hand. Each member after the first brings its own leading comma, so number
// has to stay first, and a new member needs its comma too. No member is left out when its value is
// empty, so readers find the same keys for each signature.
std::string json_signature(const SignatureReport& s) {
    std::string o = "{";
    o += "\"number\":" + std::to_string(s.number);
    o += ",\"field\":" + quoted(s.field);
    // The std::string is needed because boolean returns a const char*, and two C strings cannot be
    // joined with a plus.
    o += std::string(",\"time_stamp\":") + boolean(s.time_stamp);
    o += ",\"signer\":" + quoted(s.signer);
    o += ",\"organisation\":" + quoted(s.organisation);
    o += ",\"issuer\":" + quoted(s.issuer);
    o += ",\"claimed_time\":" + quoted(s.claimed_time);
    o += ",\"time_stamp_time\":" + quoted(s.time_stamp_time);
    o += ",\"reason\":" + quoted(s.reason);
    o += ",\"location\":" + quoted(s.location);
    o += ",\"sub_filter\":" + quoted(s.sub_filter);
    o += ",\"digest\":" + quoted(s.digest);
    o += ",\"integrity\":" + quoted(integrity_name(s.integrity));
    o += std::string(",\"covers_whole_file\":") + boolean(s.covers_whole_file);
    o += std::string(R"(,"changes":{"signatures":)") + boolean(s.changes.signatures) +
         ",\"long_term_data\":" + boolean(s.changes.long_term_data) +
         ",\"form_fields\":" + boolean(s.changes.form_fields) +
         ",\"other\":" + boolean(s.changes.other) + "}";
    o += ",\"integrity_lines\":" + json_lines(s.integrity_lines);
    o += ",\"trust\":" + quoted(trust_name(s.trust));
    o += ",\"root\":" + quoted(s.root);
    o += ",\"chain\":" + json_strings(s.chain);
    o += ",\"certificate_lines\":" + json_lines(s.certificate_lines);
    o += ",\"revocation\":" + quoted(revocation_name(s.revocation));
    o += ",\"revocation_line\":" + json_line(s.revocation_line);
    o += ",\"summary\":" + json_line(s.summary);
    return o + "}";
}

// The trailing space is part of the marker, so callers append the text directly. A value outside
// the enumeration gets no marker at all.
const char* marker(Level l) {
    switch (l) {
    case Level::good:
        return "[OK] ";
    case Level::warning:
        return "[Warning] ";
    case Level::bad:
        return "[Problem] ";
    }
    return "";
}

void text_lines(std::string& out, const char* title, const std::vector<Line>& lines) {
    // Without this a title would stand alone, as for a broken signature, which gets no certificate
    // lines.
    if (lines.empty()) {
        return;
    }
    out += std::string(title) + ":\n";
    for (const Line& l : lines) {
        out += "  " + std::string(marker(l.level)) + l.text + "\n";
    }
}

void text_item(std::string& out, const char* title, const std::string& value) {
    if (!value.empty()) {
        out += std::string(title) + ": " + value + "\n";
    }
}

} // namespace

// An error does not cut the object short: error, online, summary and signatures are written in any
// case, and with no signatures the list is [].
std::string report_json(const Report& r) {
    std::string o = "{\"error\":" + quoted(r.error);
    o += std::string(",\"online\":") + boolean(r.online);
    o += ",\"summary\":" + json_line(r.summary);
    o += ",\"signatures\":[";
    for (size_t i = 0; i < r.signatures.size(); ++i) {
        o += (i ? "," : "") + json_signature(r.signatures[i]);
    }
    return o + "]}";
}

std::string signature_heading(const SignatureReport& s, size_t count) {
    // Number 2 of 3 in the field Approval gives "Signature 2 of 3 (Approval)". When called from
    // report_text, the count takes in document time stamps as well as signatures.
    return std::string(s.time_stamp ? "Time stamp " : "Signature ") + std::to_string(s.number) +
           " of " + std::to_string(count) + (s.field.empty() ? "" : " (" + s.field + ")");
}

std::string report_text(const Report& r) {
    std::string out = std::string(marker(r.summary.level)) + r.summary.text + "\n";
    if (r.online) {
        out += "Issuers were asked online.\n";
    }
    for (const SignatureReport& s : r.signatures) {
        out += "\n" + signature_heading(s, r.signatures.size()) + "\n";
        out += std::string(marker(s.summary.level)) + s.summary.text + "\n";
        std::string who = s.signer;
        if (!s.organisation.empty()) {
            // The comma is added only between two known parts. If neither is known, who stays
            // empty and text_item leaves the line out.
            who += (who.empty() ? "" : ", ") + s.organisation;
        }
        text_item(out, s.time_stamp ? "Time stamp by" : "Signed by", who);
        text_item(out, "Issued by", s.issuer);
        // The suffix is joined only to a time that exists; otherwise text_item would see a value
        // that is not empty and print "(as claimed)" alone.
        text_item(out, "Signing time",
                  s.claimed_time.empty() ? "" : s.claimed_time + " (as claimed)");
        text_item(out, "Time stamp", s.time_stamp_time);
        text_item(out, "Reason", s.reason);
        text_item(out, "Location", s.location);
        text_lines(out, "Integrity", s.integrity_lines);
        text_lines(out, "Certificate", s.certificate_lines);
        // text_lines skips only an empty list, and the list built here holds one item, so the text
        // itself has to be tested. It is empty for a broken signature, whose revocation is not
        // looked at.
        if (!s.revocation_line.text.empty()) {
            text_lines(out, "Revocation", {s.revocation_line});
        }
    }
    return out;
}

} // namespace dsc::verify
