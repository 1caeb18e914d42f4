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
    double prepare_ms = 0; // building the update, without the token's share
    double token_ms = 0;   // certificate read and signature on the token
    double write_ms = 0;   // writing, flushing and renaming the output
    double total_ms = 0;
    size_t bytes_in = 0;
    size_t bytes_out = 0;
};

// manager.sign_pdf(options), filling `timings` when it succeeds.
std::filesystem::path sign_pdf_timed(DSCManager& manager, const SigningOptions& options,
                                     SignTimings& timings);

} // namespace dsc
