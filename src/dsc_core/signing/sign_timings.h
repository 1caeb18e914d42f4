#pragma once

// Where the time of one signature went, for the benchmark harness (bench/sign_bench.cpp) and
// tests. Internal to the core: the program signs through DSCManager::sign_pdf and never sees it.
#include "dsc_core/manager.h"

#include <cstddef>
#include <filesystem>

namespace dsc {

// Milliseconds, and the sizes of the input and the signed output.
struct SignTimings {
    double read_ms = 0;    // reading the input file
    double gather_ms = 0;  // gathering the long-term validation data
    double prepare_ms = 0; // building the update, without the token's share
    double token_ms = 0;   // certificate read and signature on the token
    double write_ms = 0;   // writing, flushing and renaming the output
    double total_ms = 0;
    size_t bytes_in = 0;
    size_t bytes_out = 0;
    // What the gathering did and added: network requests, and the document security store's
    // certificates, OCSP responses, revocation lists and their bytes.
    int requests = 0;
    size_t dss_certs = 0;
    size_t dss_ocsps = 0;
    size_t dss_crls = 0;
    size_t dss_bytes = 0;
};

// manager.sign_pdf(options), filling `timings` (and `report`, when given) when it succeeds.
std::filesystem::path sign_pdf_timed(DSCManager& manager, const SigningOptions& options,
                                     SignTimings& timings, SignatureReport* report = nullptr);

} // namespace dsc
