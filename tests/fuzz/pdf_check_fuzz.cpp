// Feeds arbitrary bytes to the checker of signed PDFs, with the golden signer's certificate as
// the trusted root so the seeds reach the certificate and revocation code. Whatever the bytes,
// check_pdf must answer a report; anything escaping it, a crash or a sanitizer report is a bug,
// and so is a report that does not turn into JSON and text.
#include "dsc_core/verify.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

std::vector<dsc::Bytes> anchors() {
    std::vector<dsc::Bytes> out;
    if (const char* path = std::getenv("INKVALE_FUZZ_ROOT")) {
        std::ifstream in(path, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<dsc::Bytes> roots = anchors();
    dsc::verify::CheckOptions options;
    options.now = dsc::UtcTime(std::chrono::seconds(1780000000));
    options.trust_anchors = roots;
    try {
        const dsc::verify::Report report = dsc::verify::check_pdf({data, size}, options);
        if (dsc::verify::report_json(report).empty() || dsc::verify::report_text(report).empty()) {
            std::abort();
        }
    } catch (const std::bad_alloc&) {
        // Out of memory under the fuzzer's cap: not a fault of the checker's.
    }
    return 0;
}
