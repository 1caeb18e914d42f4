#pragma once

// The signer's side of long-term validation: what a gathering (ltv/gather.h) puts into the PDF's
// document security store, and the hook through which tests point a manager's gatherings at
// their own server and time-outs.
#include "dsc_core/manager.h"
#include "ltv/gather.h"
#include "pdf/pdf_types.h"

#include <memory>

namespace dsc {

// Every certificate of the chain (the root too) and of the delegated responders, and the OCSP
// responses and revocation lists that prove a good status, each once. Empty when the gathering
// found nothing beyond the signer's own certificate.
pdf::SecurityStore security_store(const ltv::Validation& validation);

// The manager's gatherings ask `fetcher`, within `limits`, from now on.
void set_validation_network(DSCManager& manager, std::shared_ptr<ltv::Fetcher> fetcher,
                            const ltv::Limits& limits);

} // namespace dsc
