#pragma once

// Pure text rules of the controllers and the window, in plain functions so that tests check
// them with no token and no widget. None of them fails.

#include "dsc_core/stamp_text.h"
#include "dsc_core/types.h"

#include <QString>
#include <QStringList>
#include <filesystem>
#include <optional>
#include <vector>

namespace dsc::app {

// The signed copy's default name for an input typed or chosen in the window:
// dsc::derived_output_name over the same path ("INV-001.pdf" -> "INV-001-signed.pdf").
QString derived_output_name(const QString& in_path);

// A failure that is not one of the program's own messages: "Unknown error: <what>".
QString unknown_error(const QString& what);

// Card 2's line: "Connected:  <label>" for a token, "Not connected - please insert DSC token"
// for none, and "Not connected - no token driver is loaded" for none while no driver is loaded
// (`driver` false), where inserting a token would not help.
QString token_status_text(const std::optional<QString>& label, bool driver = true);

// Card 1's line when no driver was found and none is loaded.
QString no_driver_text();

// A UTC date as "%d-%b-%Y" with English month names whatever the locale: "05-Mar-2026".
// None for a date outside the years 1 to 9999, which that format cannot show.
std::optional<QString> cert_date(dsc::UtcTime time);

// A UTC time in plain text, "2026-03-05 00:00:00 UTC", for any date.
QString plain_time(dsc::UtcTime time);

// The certificate block: "-" for no record, else
// "Name: %s\nIssued by: %s\nValid: %s  to  %s" with both dates as cert_date gives them, or both
// in plain text when either cannot be shown so.
QString cert_text(const std::optional<dsc::CertificateRecord>& record);

// Card 4's line for the certificate's chain, the issuers' names up to the root:
// "Chain: Inkvale Issuing CA > Inkvale Root CA"; when no root was reached the line ends in
// ", then an issuer that could not be found". "" for no names.
QString chain_text(const QStringList& names, bool complete);

// The result line of a signature: "Signed PDF created:\n<path>", and on a third line the
// sentence on the long-term validation data left out, when there is one.
QString signed_text(const QString& path, const QString& validation_note);

// Where a certificate stands at `now`: within its validity (notBefore <= now <= notAfter),
// past it, or before it.
enum class CertValidity { valid, expired, not_yet_valid };
CertValidity cert_validity(const dsc::CertificateRecord& record, dsc::UtcTime now);

// The current time in UTC, to the second.
dsc::UtcTime utc_now();

// Card 4's mark for a certificate outside its validity at `now`: "(expired on 14-Dec-2026)"
// (its notAfter) or "(valid from 20-Dec-2026)" (its notBefore); none within it. A date that
// cert_date cannot show is in plain text.
std::optional<QString> cert_validity_note(const dsc::CertificateRecord& record, dsc::UtcTime now);

// One entry of card 4's certificate drop-down: holder, issuer and validity,
// "Asha Verma - issued by Inkvale Test CA - 01-Jan-2025 to 01-Jan-2035", followed by the
// validity note when there is one.
QString cert_choice_text(const dsc::CertificateRecord& record, dsc::UtcTime now);
// The same for a certificate of the list that may not sign here, followed by
// " - cannot sign: <why>" ("its private key is not on this token").
QString cert_choice_text(const dsc::SigningCertificate& certificate, dsc::UtcTime now);
// Why such a certificate cannot sign, for the login line: "<holder> cannot sign: <why>."
QString cannot_sign_text(const dsc::SigningCertificate& certificate);

// The question asked before signing with a certificate outside its validity at `now`.
struct InvalidCertQuestion {
    QString title;
    QString text;
};
InvalidCertQuestion invalid_cert_question(const dsc::CertificateRecord& record, dsc::UtcTime now);

// The question asked before signing when the stamp cannot show some characters of `fields`
// (not empty): "The stamp cannot show some characters of the reason; they will appear as ?.
// Sign anyway?", the fields named "the holder's name" and "the reason".
struct UnshownStampQuestion {
    QString title;
    QString text;
};
UnshownStampQuestion unshown_stamp_question(const std::vector<dsc::StampField>& fields);

// The token's PIN warning (dsc::pin_warning) for the login message line; empty for none.
QString pin_warning_text(const dsc::TokenInfo& token);

// The masked question for the signature PIN of a key that asks for it each time: its title,
// and its text for signing the invoice at `in_path`, with the token's PIN warning (may be
// empty) under it.
QString signature_pin_title();
QString signature_pin_text(const QString& in_path, const QString& warning);

// A batch's progress line when the key asks for its PIN for each invoice:
// "Signing 3 of 25: INV-003.pdf - the token asks for the signature PIN for each invoice".
QString batch_pin_progress_text(const QString& line);

// A path typed or chosen in the window as the core takes it, and back, without loss of any
// character the file system allows.
std::filesystem::path to_path(const QString& text);
QString path_text(const std::filesystem::path& path);

} // namespace dsc::app
