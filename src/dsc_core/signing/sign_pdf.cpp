#include "dsc_core/manager.h"

#include "dsc_platform/platform.h"
#include "ltv/ltv_text.h"
#include "pdf/pdf_signer.h"
#include "pdf/pdf_stamp_text.h"
#include "pkcs11/module.h"
#include "pkcs11/token_error.h"
#include "signing/long_term.h"
#include "signing/pdf_date.h"
#include "signing/sign_timings.h"
#include "signing/token_hsm.h"
#include "stamp_corner.h"

#include <chrono>
#include <future>
#include <new>
#include <optional>
#include <system_error>

namespace dsc {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Inputs from this size on are copied into the signed file on a thread of their own while the
// signature is made; a smaller one takes less time to copy than a thread to start.
constexpr size_t copy_apart_from = size_t{1} << 20;

// Stops the copy of the input into the signed file and waits for it, unless it has been waited
// for already: the copy must be over before the file it writes goes.
class CopyStopper {
public:
    CopyStopper(std::future<void>& copying, platform::FileReplacement& out)
        : copying_(copying), out_(out) {}
    CopyStopper(const CopyStopper&) = delete;
    CopyStopper& operator=(const CopyStopper&) = delete;
    ~CopyStopper() {
        if (copying_.valid()) {
            out_.cancel();
            copying_.wait();
        }
    }

private:
    std::future<void>& copying_;
    platform::FileReplacement& out_;
};

// The reason a step failed, for the user: the error's own text, or a sentence where the text
// is a type's name ("std::bad_alloc"). `step` says what could not be done ("sign this PDF").
std::string reason_of(const std::exception& e, const char* step) {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
        return std::string("there is not enough memory to ") + step + ".";
    }
    return e.what();
}

} // namespace

const CertificateRecord& DSCManager::_signing_cert_locked() const {
    if (!logged_in_ || !session_) {
        throw DSCError("Please connect the DSC first (enter the PIN and log in).");
    }
    if (active_cert_) {
        return *active_cert_;
    }
    if (certs_.empty()) {
        throw DSCError("No certificate found for signing.");
    }
    return certs_.front();
}

std::filesystem::path DSCManager::_sign_pdf(const SigningOptions& options, SignTimings* timings,
                                            const SignaturePin& signature_pin,
                                            SignatureReport* report) {
    const auto started = Clock::now();
    // One moment for the signature's time, the stamp, and the statuses the PDF carries.
    const auto moment = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

    // The long-term validation data, asked without holding the manager: the poll, and a
    // window that closes, need not wait for the network.
    Bytes signer;
    std::vector<Bytes> held;
    ltv::GatherOptions gather;
    std::shared_ptr<ltv::Fetcher> fetcher;
    {
        std::lock_guard lock(mutex_);
        signer = _signing_cert_locked().der;
        for (const CertificateRecord& record : certs_) {
            held.push_back(record.der);
        }
        fetcher = fetcher_;
        gather.limits = *limits_;
    }
    // Opened first, so that a file that cannot be read fails at once, without waiting for the
    // network. Mapped, not copied: the signer and the writer both read the file's own pages.
    auto phase = Clock::now();
    std::optional<platform::InputFile> input;
    try {
        input.emplace(options.in_pdf);
    } catch (const std::exception& e) {
        throw DSCError("Could not open the input PDF: " + reason_of(e, "read it"));
    }
    const double read_ms = ms_since(phase);

    gather.now = moment;
    gather.fetcher = fetcher.get();
    gather.cache = options.validation_cache.get();
    gather.cancel = options.cancel.get();
    ltv::Validation validation;
    try {
        validation = ltv::gather(signer, held, gather);
    } catch (const ltv::Cancelled&) {
        throw SignatureCancelled("Not signed: the signing was cancelled. No file was written.");
    }
    if (const std::optional<std::string> refusal = ltv::revocation_refusal(validation)) {
        throw CertificateRevoked(*refusal);
    }

    std::lock_guard lock(mutex_);
    const CertificateRecord* cert = &_signing_cert_locked();
    if (cert->der != signer) {
        // The choice changed while the statuses were asked; they are of another certificate.
        throw DSCError("The signing certificate changed while its status was being checked. "
                       "Please sign again.");
    }

    pdf::SignatureItems items;
    items.sigflags = 3;
    items.sigpage = options.page;
    items.contact = options.contact;
    // The texts as typed, on the one line the entry field showed them on.
    items.location = pdf::one_line(options.location);
    items.signingdate = _pdf_date(moment);
    items.reason = pdf::one_line(options.reason);
    if (options.visible) {
        items.visible = true;
        items.signaturebox = options.box;
        if (options.position) {
            items.stamp_corner = stamp_corner(*options.position);
        }
        items.signature_text = options.stamp_text && !options.stamp_text->empty()
                                   ? *options.stamp_text
                                   : default_stamp_text(cert->cn, moment, options.reason);
    }
    items.security_store = security_store(validation);
    // The signature PIN's failures are finished messages for the user, passed on unchanged.
    bool pin_failed = false;
    TokenHSM hsm(*session_, cert->keyid, cert->der, {mechanisms_.begin(), mechanisms_.end()},
                 [this, &signature_pin, &pin_failed] {
                     try {
                         _authenticate_signature_locked(signature_pin);
                     } catch (const DSCError&) {
                         pin_failed = true;
                         throw;
                     }
                 });

    // The signed copy is begun before the signature (after the statuses: a revoked certificate
    // leaves nothing begun), so that an output that cannot be written is refused before the
    // token is asked, and so that a large input is copied into it on a thread of its own while
    // the signer reads, hashes and waits for the token (seconds, on some).
    std::optional<platform::FileReplacement> out;
    try {
        out.emplace(options.out_pdf);
    } catch (const std::exception& e) {
        throw DSCError("Could not save the signed PDF: " + reason_of(e, "save it"));
    }
    std::future<void> copying;
    if (input->bytes().size() >= copy_apart_from) {
        try {
            copying = std::async(std::launch::async, [&out, &input] { out->append(*input); });
        } catch (const std::system_error&) {
            // No thread to be had: the copy is made after the signature.
        }
    }
    // However the signature ends, the copy stops and is waited for before the file goes.
    const CopyStopper stopper{copying, *out};

    Bytes update;
    pdf::Timings signer_timings;
    try {
        update = pdf::sign_update(input->bytes(), items, pdf::random_document_id(), hsm, "sha256",
                                  ltv::cms_certificates(validation), &signer_timings);
    } catch (const pkcs11::TokenError& e) {
        // A token pulled and put back (or swapped) since the last poll ends the login here.
        _signature_failed_locked(e);
    } catch (const pkcs11::BadAnswer& e) {
        _signature_failed_locked(e);
    } catch (const std::exception& e) {
        if (pin_failed) {
            throw;
        }
        throw DSCError("Signing error: " + reason_of(e, "sign this PDF"));
    }

    phase = Clock::now();
    try {
        if (copying.valid()) {
            copying.get();
        } else {
            out->append(*input);
        }
        out->append(update);
        // What was signed must be what is saved: the file may not have changed meanwhile.
        try {
            input->check_unchanged();
        } catch (const std::exception& e) {
            throw DSCError(std::string("Signing error: ") + e.what());
        }
        out->commit();
    } catch (const DSCError&) {
        throw;
    } catch (const std::exception& e) {
        throw DSCError("Could not save the signed PDF: " + reason_of(e, "save it"));
    }
    const size_t bytes_in = input->bytes().size();
    // Unmapping a large file takes a moment of its own, which belongs to the signature's time.
    input.reset();
    if (report != nullptr) {
        report->validation_note = ltv::validation_note(validation);
        report->chain = ltv::chain_names(validation);
        report->chain_complete = validation.complete;
    }
    if (timings != nullptr) {
        timings->gather_ms = validation.ms;
        timings->requests = validation.requests;
        timings->dss_certs = items.security_store.certs.size();
        timings->dss_ocsps = items.security_store.ocsps.size();
        timings->dss_crls = items.security_store.crls.size();
        for (const auto* group : {&items.security_store.certs, &items.security_store.ocsps,
                                  &items.security_store.crls}) {
            for (const auto& der : *group) {
                timings->dss_bytes += der.size();
            }
        }
        timings->read_ms = read_ms;
        timings->token_ms = signer_timings.token_ms;
        timings->prepare_ms = signer_timings.prepare_ms;
        timings->write_ms = ms_since(phase);
        timings->total_ms = ms_since(started);
        timings->bytes_in = bytes_in;
        timings->bytes_out = bytes_in + update.size();
    }
    return options.out_pdf;
}

bool DSCManager::signature_asks_pin() {
    std::lock_guard lock(mutex_);
    if (!logged_in_ || !session_ || !active_cert_) {
        return false;
    }
    try {
        const TokenHSM hsm(*session_, active_cert_->keyid, active_cert_->der);
        return hsm.asks_pin(hsm.key().handle);
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace dsc
