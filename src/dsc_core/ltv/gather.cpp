/*
 * Builds the chain from a signer's certificate towards a root and collects the revocation status
 * of its certificates. gather makes one Gathering, whose run finds the issuers with find_issuer
 * and asks for statuses with check_status, which turns to OCSP responders and revocation lists;
 * the requests go out through fetch under one common deadline. A failed request does not end the
 * work: the next URL is tried, and if none helps the check carries a Gap as its reason. A
 * ValidationCache given in the options carries answers and failures from one run to the next.
 */
#include "ltv/gather.h"

#include <algorithm>

namespace dsc {

// Fetched certificates and lists stay, as do the statuses good and revoked. Checks that ended in
// unknown or without a status go with the failures, so that the next gathering asks again.
void ValidationCache::forget_failures() {
    std::lock_guard lock(mutex_);
    issuer_failures_.clear();
    failed_servers_.clear();
    failed_urls_.clear();
    for (auto it = statuses_.begin(); it != statuses_.end();) {
        const std::optional<ltv::Status>& status = it->second.check.status;
        const bool settled = status && *status != ltv::Status::unknown;
        // erase returns the entry after the removed one, so the loop header has no step of its
        // own.
        it = settled ? std::next(it) : statuses_.erase(it);
    }
}

} // namespace dsc

namespace dsc::ltv {

namespace {

// A CA's status is asked again after this long, even when its answer says it holds longer.
constexpr std::chrono::hours max_reuse{1};
// A request is not started with less time than this left of the whole gathering.
constexpr std::chrono::milliseconds least_for_a_request{100};

// Limits::total was spent before a request could start.
struct OutOfTime {};

// fetch turns a cancelled request into Cancelled, so that value does not reach this function from
// a request.
Gap status_gap(FetchFailure failure) {
    switch (failure) {
    case FetchFailure::unreachable:
        return Gap::unreachable;
    case FetchFailure::timed_out:
        return Gap::timed_out;
    case FetchFailure::too_large:
        return Gap::too_large;
    case FetchFailure::bad_answer:
    case FetchFailure::not_supported:
    case FetchFailure::cancelled:
        break;
    }
    return Gap::bad_answer;
}

// Takes the earlier of nextUpdate and an hour from now: at 10:00, a nextUpdate of 10:20 gives
// 10:20, and one of 18:00, or none, gives 11:00.
std::optional<UtcTime> reuse_until(const std::optional<UtcTime>& next_update, UtcTime now) {
    const UtcTime cap = now + max_reuse;
    return next_update ? std::min(*next_update, cap) : cap;
}

// No time means no limit, which is how check_status stores an outcome other than good.
bool still_valid(const std::optional<UtcTime>& until, UtcTime now) {
    return !until || now <= *until;
}

} // namespace

// One gathering from start to end. run adds to result_, pool_ and responder_checks_ without
// clearing them first, so an object serves a single run. The options and the cache are held by
// reference and must outlive it.
class Gathering {
public:
    Gathering(const GatherOptions& options, ValidationCache& cache)
        : o_(options), cache_(cache),
          deadline_(SteadyClock::now() + std::chrono::milliseconds(options.limits.total)) {}

    Validation run(const Bytes& signer_der, const std::vector<Bytes>& known);

private:
    Bytes fetch(const std::string& url, const std::string& content_type, const Bytes& body,
                std::size_t max_bytes);
    CertRef find_issuer(const Cert& cert, Gap& why);
    [[nodiscard]] CertRef issuer_in_pool(const Cert& cert) const;
    // `reuse` lets the status come from the cache and go into it; `depth` is 0 for certificates of
    // the chain and 1 for an OCSP responder.
    CertCheck check_status(const CertRef& cert, const CertRef& issuer, bool reuse, int depth);
    // `until`: how long a good status holds (its answer's nextUpdate), when it says.
    CertCheck ask_status(const CertRef& cert, const CertRef& issuer, std::optional<UtcTime>& until);
    // `gap` is shared by all URLs asked for one certificate and keeps the first failure; later
    // ones do not replace it.
    void ask_ocsp(const std::string& url, const CertRef& cert, const CertRef& issuer,
                  CertCheck& out, Gap& gap, std::optional<UtcTime>& until);
    void ask_crl(const std::string& url, const CertRef& cert, const CertRef& issuer, CertCheck& out,
                 Gap& gap, std::optional<UtcTime>& until);
    void note_responder(const CertCheck& check, const CertRef& issuer, int depth);

    const GatherOptions& o_;
    ValidationCache& cache_;
    // Set once, when the object is made, so that Limits::total covers all requests of the run
    // together.
    SteadyClock::time_point deadline_;
    std::vector<CertRef> pool_; // certificates held or fetched so far
    Validation result_;
    // Kept apart until the end of run, which puts them after the chain's own checks.
    std::vector<CertCheck> responder_checks_;
};

// Throws FetchError for a request that fails or is remembered as failed, and OutOfTime when too
// little of the total is left. Remembered failures are looked up first, so a server known to be
// away costs no time and is still reported as that when the total is spent.
Bytes Gathering::fetch(const std::string& url, const std::string& content_type, const Bytes& body,
                       std::size_t max_bytes) {
    const std::string server = server_of(url);
    {
        std::lock_guard lock(cache_.mutex_);
        if (auto failed = cache_.failed_servers_.find(server);
            failed != cache_.failed_servers_.end()) {
            throw FetchError(failed->second, server + " could not be reached before");
        }
        if (auto failed = cache_.failed_urls_.find(url); failed != cache_.failed_urls_.end()) {
            throw FetchError(failed->second, url + " did not answer in time before");
        }
    }
    const auto now = SteadyClock::now();
    // OutOfTime is not a FetchError: it passes the handlers in ask_ocsp and ask_crl that go on to
    // the next URL, and ends the asking in ask_status.
    if (deadline_ - now < least_for_a_request) {
        throw OutOfTime{};
    }
    FetchRequest request;
    request.url = url;
    request.content_type = content_type;
    request.body = body;
    request.max_bytes = max_bytes;
    // The nearer limit wins: with 3 s left of the total and 10 s allowed per request, this one
    // gets 3 s.
    request.deadline = std::min(deadline_, now + o_.limits.per_request);
    request.cancel = o_.cancel;
    // Counts requests that are started; a remembered failure or a spent total throws before this.
    ++result_.requests;
    try {
        return o_.fetcher->fetch(request);
    } catch (const FetchError& e) {
        if (e.failure() == FetchFailure::cancelled) {
            throw Cancelled();
        }
        // A server that cannot be reached is so for every path; one that is slow may be slow
        // for one service only (an OCSP responder behind a server of static files).
        std::lock_guard lock(cache_.mutex_);
        if (e.failure() == FetchFailure::unreachable) {
            cache_.failed_servers_[server] = e.failure();
        } else if (e.failure() == FetchFailure::timed_out) {
            cache_.failed_urls_[url] = e.failure();
        }
        throw;
    }
}

// issued_by checks the signature, so a certificate with the right name but another key is passed
// over. Comparing the DER keeps a self-signed certificate from being found as its own issuer.
CertRef Gathering::issuer_in_pool(const Cert& cert) const {
    for (const CertRef& candidate : pool_) {
        if (candidate->der != cert.der && issued_by(cert, *candidate)) {
            return candidate;
        }
    }
    return nullptr;
}

// Looks among the held certificates, then takes each URL in turn, adds what it gave to the pool
// and searches again. `why` is set whenever null is returned; next to a found issuer it means
// nothing.
CertRef Gathering::find_issuer(const Cert& cert, Gap& why) {
    if (CertRef held = issuer_in_pool(cert)) {
        return held;
    }
    const std::vector<std::string> urls = issuer_urls(cert);
    // A certificate that names its issuer only by another scheme also counts as issuer_not_found,
    // since issuer_urls leaves those places out.
    why = urls.empty() ? Gap::issuer_not_found : Gap::issuer_bad;
    for (const std::string& url : urls) {
        std::vector<Bytes> answer;
        bool known = false;
        {
            std::lock_guard lock(cache_.mutex_);
            if (auto it = cache_.issuer_answers_.find(url); it != cache_.issuer_answers_.end()) {
                answer = it->second;
                known = true;
            } else if (auto failed = cache_.issuer_failures_.find(url);
                       failed != cache_.issuer_failures_.end()) {
                // This URL has failed before and is not asked again, but another one may still
                // answer.
                why = failed->second;
                continue;
            }
        }
        if (!known) {
            try {
                for (const CertRef& c :
                     parse_issuer_answer(fetch(url, "", {}, o_.limits.max_cert_bytes))) {
                    answer.push_back(c->der);
                }
            } catch (const FetchError& e) {
                const bool away = e.failure() == FetchFailure::unreachable ||
                                  e.failure() == FetchFailure::timed_out;
                why = away ? Gap::issuer_unreachable : Gap::issuer_bad;
                std::lock_guard lock(cache_.mutex_);
                cache_.issuer_failures_[url] = why;
                continue;
            } catch (const OutOfTime&) {
                // Nothing is remembered here, as running out of time says nothing about the URL.
                why = Gap::out_of_time;
                return nullptr;
            }
            std::lock_guard lock(cache_.mutex_);
            // An answer without a readable certificate is remembered as a failure. One with
            // certificates is kept as an answer, even when none of them turns out to be the
            // issuer.
            if (answer.empty()) {
                cache_.issuer_failures_[url] = Gap::issuer_bad;
            } else {
                cache_.issuer_answers_[url] = answer;
            }
        }
        // All of them join the pool, not just the issuer: a bundle may also hold the next CA up,
        // which then needs no request.
        for (const Bytes& der : answer) {
            if (CertRef c = parse_cert(der)) {
                pool_.push_back(std::move(c));
            }
        }
        if (CertRef found = issuer_in_pool(cert)) {
            return found;
        }
        why = Gap::issuer_bad;
    }
    return nullptr;
}

// A rejected answer throws before anything is assigned, so `out` stays as it was. The answer's
// bytes and its responder are kept only for a good status; an unknown sets the status alone, and
// ask_status goes on to the next place.
void Gathering::ask_ocsp(const std::string& url, const CertRef& cert, const CertRef& issuer,
                         CertCheck& out, Gap& gap, std::optional<UtcTime>& until) {
    Bytes answer;
    try {
        answer = fetch(url, "application/ocsp-request", ocsp_request(*cert, *issuer),
                       o_.limits.max_ocsp_bytes);
    } catch (const FetchError& e) {
        gap = gap == Gap::none ? status_gap(e.failure()) : gap;
        return;
    }
    try {
        const StatusAnswer said = check_ocsp(answer, *cert, *issuer, o_.now, o_.limits.freshness);
        out.status = said.status;
        if (said.status == Status::good) {
            out.ocsp = std::move(answer);
            out.signed_by = said.responder;
            until = said.next_update;
        } else if (said.status == Status::revoked) {
            out.revocation = said.revocation;
        }
    } catch (const BadAnswer&) {
        gap = gap == Gap::none ? Gap::bad_answer : gap;
    }
}

void Gathering::ask_crl(const std::string& url, const CertRef& cert, const CertRef& issuer,
                        CertCheck& out, Gap& gap, std::optional<UtcTime>& until) {
    Bytes der;
    {
        std::lock_guard lock(cache_.mutex_);
        // One list covers many certificates of a CA, so it is kept by URL and checked again below
        // for each certificate.
        if (auto it = cache_.crls_.find(url);
            it != cache_.crls_.end() && still_valid(it->second.valid_until, o_.now)) {
            der = it->second.der;
        }
    }
    if (der.empty()) {
        try {
            der = fetch(url, "", {}, o_.limits.max_crl_bytes);
        } catch (const FetchError& e) {
            gap = gap == Gap::none ? status_gap(e.failure()) : gap;
            return;
        }
    }
    try {
        const StatusAnswer said = check_crl(der, *cert, *issuer, o_.now, o_.limits.freshness);
        {
            std::lock_guard lock(cache_.mutex_);
            // Stored only after check_crl has accepted the list, and as a copy, before the move
            // below empties `der`.
            cache_.crls_[url] = {der, reuse_until(said.next_update, o_.now)};
        }
        out.status = said.status;
        out.revocation = said.revocation;
        if (said.status == Status::good) {
            until = said.next_update;
            if (der.size() <= o_.limits.max_embedded_crl_bytes) {
                out.crl = std::move(der);
            } else {
                // The status stays good; the gap says why `crl` is left empty.
                out.gap = Gap::crl_too_large;
            }
        }
    } catch (const BadAnswer&) {
        gap = gap == Gap::none ? Gap::bad_answer : gap;
    }
}

// Asks the OCSP responders first, and the lists only when no responder said good or revoked. A
// result whose status is missing or unknown always carries a gap.
CertCheck Gathering::ask_status(const CertRef& cert, const CertRef& issuer,
                                std::optional<UtcTime>& until) {
    CertCheck out;
    out.cert = cert;
    out.issuer_name = issuer->name;
    const std::vector<std::string> ocsp = ocsp_urls(*cert);
    const std::vector<std::string> crls = crl_urls(*cert);
    if (ocsp.empty() && crls.empty()) {
        out.gap = Gap::no_status_server;
        return out;
    }
    Gap gap = Gap::none;
    try {
        for (const std::string& url : ocsp) {
            ask_ocsp(url, cert, issuer, out, gap, until);
            if (out.status && *out.status != Status::unknown) {
                break;
            }
        }
        // An answer of "unknown" may come from a responder that serves another CA: the
        // issuer's own list can still tell, and must, when it lists the certificate.
        const bool ocsp_said_unknown = out.status && *out.status == Status::unknown;
        if (!out.status || ocsp_said_unknown) {
            for (const std::string& url : crls) {
                // Each list works on a copy, so that when it fails an earlier unknown still
                // stands; the status is cleared to show whether this list gave one. After an OCSP
                // unknown, a list that says revoked makes the outcome revoked.
                CertCheck by_list = out;
                by_list.status.reset();
                ask_crl(url, cert, issuer, by_list, gap, until);
                if (by_list.status) {
                    out = std::move(by_list);
                    break;
                }
            }
        }
    } catch (const OutOfTime&) {
        // What was found so far is kept, and an earlier failure remains the reason.
        gap = gap == Gap::none ? Gap::out_of_time : gap;
    }
    if (!out.status || *out.status == Status::unknown) {
        // An unknown outranks any failure; without a status the first failure is the reason. A
        // good status skips this, so the crl_too_large of ask_crl survives.
        out.gap = out.status ? Gap::unknown : (gap == Gap::none ? Gap::bad_answer : gap);
    }
    return out;
}

CertCheck Gathering::check_status(const CertRef& cert, const CertRef& issuer, bool reuse,
                                  int depth) {
    if (reuse) {
        std::lock_guard lock(cache_.mutex_);
        if (auto it = cache_.statuses_.find(cert->der);
            it != cache_.statuses_.end() && still_valid(it->second.valid_until, o_.now)) {
            CertCheck cached = it->second.check;
            note_responder(cached, issuer, depth);
            return cached;
        }
    }
    std::optional<UtcTime> next_update;
    CertCheck out = ask_status(cert, issuer, next_update);
    if (reuse) {
        // A good status is reused an hour at most, and never past its answer's nextUpdate; any
        // other outcome for the cache's life (or until forget_failures).
        std::optional<UtcTime> until;
        if (out.status && *out.status == Status::good) {
            until = reuse_until(next_update, o_.now);
        }
        std::lock_guard lock(cache_.mutex_);
        cache_.statuses_[cert->der] = {out, until};
    }
    // This may come back into check_status one level deeper, for the responder that signed the
    // answer.
    note_responder(out, issuer, depth);
    return out;
}

void Gathering::note_responder(const CertCheck& check, const CertRef& issuer, int depth) {
    const CertRef& responder = check.signed_by;
    if (!responder) {
        return;
    }
    const bool seen = std::any_of(result_.responders.begin(), result_.responders.end(),
                                  [&](const CertRef& r) { return r->der == responder->der; });
    if (seen) {
        return;
    }
    // Added before its own status is asked: a responder that signs the answer about itself is then
    // found as seen, and the recursion ends.
    result_.responders.push_back(responder);
    // id-pkix-ocsp-nocheck ends it; one level of delegated responders is checked, no more.
    if (!ocsp_nocheck(*responder) && depth == 0) {
        CertCheck own = check_status(responder, issuer, true, depth + 1);
        // Set on this copy, after check_status has cached its own, so the cached entry does not
        // carry the mark.
        own.responder = true;
        responder_checks_.push_back(std::move(own));
    }
}

// Three cases return early: an unreadable signer gives an empty chain, a self-signed one is
// complete by itself, and one that names no URL gets its chain from `known`, without requests or
// checks.
Validation Gathering::run(const Bytes& signer_der, const std::vector<Bytes>& known) {
    const CertRef signer = parse_cert(signer_der);
    if (!signer) {
        return result_;
    }
    result_.chain.push_back(signer);
    for (const Bytes& der : known) {
        if (der != signer_der) {
            if (CertRef c = parse_cert(der)) {
                pool_.push_back(std::move(c));
            }
        }
    }
    if (self_signed(*signer)) {
        result_.complete = true;
        return result_;
    }
    result_.applies = names_any_url(*signer);
    if (!result_.applies) {
        // Nothing to ask: the chain as far as the held certificates go.
        for (CertRef next = issuer_in_pool(*signer);
             next && static_cast<int>(result_.chain.size()) <= o_.limits.max_depth;
             next = self_signed(*next) ? nullptr : issuer_in_pool(*next)) {
            // No test for repeats is made here; max_depth ends the loop when two CAs certify each
            // other.
            result_.chain.push_back(next);
        }
        result_.complete = self_signed(*result_.chain.back());
        return result_;
    }

    // The signer's issuer, then the signer's status: a revoked signer is found first.
    Gap why = Gap::none;
    CertRef issuer = find_issuer(*signer, why);
    CertCheck signer_check;
    if (issuer) {
        result_.chain.push_back(issuer);
        // The signer's status is neither taken from the cached statuses nor put there, so each run
        // works it out anew. A cached revocation list may still answer.
        signer_check = check_status(signer, issuer, false, 0);
    } else {
        // Both the OCSP request and the checking of an answer need the issuer, so without one no
        // status is asked, and the loop below does not run.
        signer_check.cert = signer;
        signer_check.gap = why;
    }
    result_.checks.push_back(std::move(signer_check));

    // The rest of the chain; `why` keeps the reason it stops short of a root.
    why = Gap::none;
    while (issuer && !self_signed(*result_.chain.back())) {
        // The signer counts in the size: with a max_depth of 3 the chain may reach 4 certificates,
        // and the search stops there if the last is not a root.
        if (static_cast<int>(result_.chain.size()) > o_.limits.max_depth) {
            why = Gap::chain_too_long;
            break;
        }
        CertRef next = find_issuer(*result_.chain.back(), why);
        const bool loops =
            next && std::any_of(result_.chain.begin(), result_.chain.end(),
                                [&](const CertRef& c) { return c->der == next->der; });
        if (!next || loops) {
            // A certificate already in the chain would send it round in circles, so it counts as a
            // bad issuer; otherwise find_issuer's reason stands.
            why = loops ? Gap::issuer_bad : why;
            break;
        }
        result_.chain.push_back(std::move(next));
    }
    result_.complete = self_signed(*result_.chain.back());

    for (std::size_t i = 1; i < result_.chain.size(); ++i) {
        const CertRef& ca = result_.chain[i];
        // For signer, A, root, A is checked against the root and the root itself gets no check.
        // For signer, A with no root found, A gets a check that holds only the reason the chain
        // stops.
        if (i + 1 < result_.chain.size()) {
            result_.checks.push_back(check_status(ca, result_.chain[i + 1], true, 0));
        } else if (!result_.complete) {
            CertCheck stuck;
            stuck.cert = ca;
            stuck.gap = why;
            result_.checks.push_back(std::move(stuck));
        }
    }
    for (CertCheck& check : responder_checks_) {
        result_.checks.push_back(std::move(check));
    }
    return result_;
}

Validation gather(const Bytes& signer, const std::vector<Bytes>& known,
                  const GatherOptions& options) {
    const auto started = SteadyClock::now();
    // Used when the options name no cache. It is declared before `gathering`, which refers to it,
    // and so outlives it.
    ValidationCache own;
    Gathering gathering(options, options.cache != nullptr ? *options.cache : own);
    Validation validation = gathering.run(signer, known);
    validation.ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
    return validation;
}

std::vector<Bytes> cms_certificates(const Validation& validation) {
    std::vector<Bytes> out;
    // Leaves out the signer at index 0 and the root of a complete chain: signer, A, root gives A.
    // An incomplete chain has no root to drop, so signer, A also gives A. A self-signed signer
    // alone gives an empty list.
    const std::size_t end = validation.complete && validation.chain.size() > 1
                                ? validation.chain.size() - 1
                                : validation.chain.size();
    for (std::size_t i = 1; i < end; ++i) {
        out.push_back(validation.chain[i]->der);
    }
    return out;
}

} // namespace dsc::ltv
