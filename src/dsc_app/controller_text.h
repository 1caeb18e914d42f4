#pragma once

// Pure text rules of the two controllers, kept apart from the window so that tests check them
// with no token and no widget. None of them fails.

#include "dsc_core/types.h"

#include <QString>
#include <filesystem>
#include <optional>

namespace dsc::app {

// The input path with its last extension removed, followed by "-signed.pdf". The extension is
// the final component's part from its last dot, unless only dots precede that dot in the
// component (".pdf", "...pdf" have none). "/" and "\" both end a folder name, so Windows paths
// give the same answer everywhere:
//   C:\Invoices\INV-001.pdf -> C:\Invoices\INV-001-signed.pdf
//   C:\Invoices\INV-001     -> C:\Invoices\INV-001-signed.pdf
QString derived_output_name(const QString& in_path);

// A UTC date as "%d-%b-%Y" with English month names whatever the locale: "05-Mar-2026".
// None for a date outside the years 1 to 9999, which that format cannot show.
std::optional<QString> cert_date(dsc::UtcTime time);

// A UTC time in plain text, "2026-03-05 00:00:00 UTC", for any date.
QString plain_time(dsc::UtcTime time);

// The certificate block: "-" for no record, else
// "Name: %s\nIssued by: %s\nValid: %s  to  %s" with both dates as cert_date gives them, or both
// in plain text when either cannot be shown so.
QString cert_text(const std::optional<dsc::CertificateRecord>& record);

// A path typed or chosen in the window as the core takes it, and back, without loss of any
// character the file system allows.
std::filesystem::path to_path(const QString& text);
QString path_text(const std::filesystem::path& path);

} // namespace dsc::app
