/*
 * Turns the result of a validation gathering into the store that goes into the PDF, and sets up
 * the cache, fetcher and limits that gatherings use.
 */
#include "signing/long_term.h"

#include <algorithm>

namespace dsc {

namespace {

// Compares whole DER encodings. Empty items are skipped, so a check that holds only one kind of
// evidence adds just that one.
void add_once(std::vector<Bytes>& items, const Bytes& der) {
    if (!der.empty() && std::find(items.begin(), items.end(), der) == items.end()) {
        items.push_back(der);
    }
}

} // namespace

std::shared_ptr<ValidationCache> new_validation_cache() {
    return std::make_shared<ValidationCache>();
}

void forget_validation_failures(ValidationCache& cache) {
    cache.forget_failures();
}

pdf::SecurityStore security_store(const ltv::Validation& validation) {
    pdf::SecurityStore store;
    for (const ltv::CertRef& cert : validation.chain) {
        add_once(store.certs, cert->der);
    }
    for (const ltv::CertRef& responder : validation.responders) {
        add_once(store.certs, responder->der);
    }
    for (const ltv::CertCheck& check : validation.checks) {
        add_once(store.ocsps, check.ocsp);
        add_once(store.crls, check.crl);
    }
    if (store.certs.size() <= 1 && store.ocsps.empty() && store.crls.empty()) {
        return {};
    }
    return store;
}

void set_validation_network(DSCManager& manager, std::shared_ptr<ltv::Fetcher> fetcher,
                            const ltv::Limits& limits) {
    // Signing copies the fetcher and the limits under this same mutex, so a signing already past
    // that point finishes with the old pair.
    std::lock_guard lock(manager.mutex_);
    manager.fetcher_ = std::move(fetcher);
    manager.limits_ = std::make_shared<const ltv::Limits>(limits);
}

} // namespace dsc
