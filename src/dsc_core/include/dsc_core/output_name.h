#pragma once

// The name a signed copy gets when the user names none. A pure rule over the path's text: it
// never touches the file system and never fails.

#include <filesystem>

namespace dsc {

// The input path with its last extension removed, followed by "-signed.pdf". The extension is
// the final component's part from its last dot, unless only dots precede that dot in the
// component (".pdf", "...pdf" have none). "/" and "\" both end a folder name, so Windows paths
// give the same answer everywhere:
//   C:\Invoices\INV-001.pdf -> C:\Invoices\INV-001-signed.pdf
//   C:\Invoices\INV-001     -> C:\Invoices\INV-001-signed.pdf
std::filesystem::path derived_output_name(const std::filesystem::path& in_path);

} // namespace dsc
