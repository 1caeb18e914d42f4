/*
 * Two entries to the same signing routine: the ordinary one passes a null timings pointer, so
 * nothing is recorded, and the timed one passes its struct with a default-constructed signature
 * PIN.
 */
#include "signing/sign_timings.h"

namespace dsc {

std::filesystem::path DSCManager::sign_pdf(const SigningOptions& options,
                                           const SignaturePin& signature_pin,
                                           SignatureReport* report) {
    return _sign_pdf(options, nullptr, signature_pin, report);
}

std::filesystem::path sign_pdf_timed(DSCManager& manager, const SigningOptions& options,
                                     SignTimings& timings, SignatureReport* report) {
    return manager._sign_pdf(options, &timings, {}, report);
}

} // namespace dsc
