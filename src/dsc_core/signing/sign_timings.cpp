#include "signing/sign_timings.h"

namespace dsc {

std::filesystem::path DSCManager::sign_pdf(const SigningOptions& options,
                                           const SignaturePin& signature_pin) {
    return _sign_pdf(options, nullptr, signature_pin);
}

std::filesystem::path sign_pdf_timed(DSCManager& manager, const SigningOptions& options,
                                     SignTimings& timings) {
    return manager._sign_pdf(options, &timings);
}

} // namespace dsc
