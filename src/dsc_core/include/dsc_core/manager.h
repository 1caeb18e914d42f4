#pragma once

#include "dsc_core/errors.h"
#include "dsc_core/stamp_place.h"
#include "dsc_core/types.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dsc {

namespace pkcs11 {
class Module;
class Session;
class TokenError;
} // namespace pkcs11

namespace ltv {
class Fetcher;
struct Limits;
} // namespace ltv

// Long-term validation data that several signatures share (see sign_pdf): the issuers'
// certificates fetched, the CA certificates' statuses and revocation lists while they are
// current, the status servers that could not be reached. Held in memory only.
class ValidationCache;
std::shared_ptr<ValidationCache> new_validation_cache();
// The next signature asks again what failed before: the servers that could not be reached, the
// answers that did not check out.
void forget_validation_failures(ValidationCache& cache);

// The arguments of DSCManager::sign_pdf. Texts are UTF-8.
struct SigningOptions {
    std::filesystem::path in_pdf;
    std::filesystem::path out_pdf;
    bool visible = true;
    std::string reason = "Approved";
    std::string location = "India";
    std::string contact;
    std::optional<std::string> stamp_text;       // none or empty: the default stamp text
    std::array<double, 4> box{40, 40, 280, 120}; // x1, y1, x2, y2 in PDF user space
    int page = 0;                                // 0 is the first page
    // Set: a visible stamp goes in this corner of the invoice's own first or last page as the
    // reader sees it (see stamp_place), and page and box are not used.
    std::optional<StampPosition> position;
    // Shared with the other signatures of a batch; none: this signature gathers on its own.
    std::shared_ptr<ValidationCache> validation_cache;
    // Set (by Cancel) while the certificate's status is being asked: the signature stops with
    // SignatureCancelled and nothing is written.
    std::shared_ptr<const std::atomic<bool>> cancel;
};

// What a signature tells beyond its file.
struct SignatureReport {
    // One sentence on the long-term validation data the PDF lacks and why, for the result
    // line; "" when it holds all of it, or when the certificate names no issuer's certificate
    // and no status server at all (a certificate of a CA that publishes none).
    std::string validation_note;
    // The names of the signer's issuers, up to the root when it was found.
    std::vector<std::string> chain;
    bool chain_complete = false;
};

// Asks the user for the PIN of a signing key that wants it again for each signature
// (CKA_ALWAYS_AUTHENTICATE). `warning` is pin_warning() of the token at that moment ("" for
// none). Answers the PIN as typed (UTF-8), or none for Cancel. Called on the signing thread; the
// manager wipes the answer once the token has checked it.
using SignaturePin = std::function<std::optional<std::string>(const std::string& warning)>;

// What the user must know of the token's PIN before typing it, from its flags: that it is
// locked, that one more wrong PIN locks it, that few attempts are left, that it must be changed
// first (these last two may come together, one a line). "" when the flags call for nothing.
std::string pin_warning(const TokenInfo& token);

// Phase times of one signature, for the benchmark (signing/sign_timings.h, not part of this
// interface).
struct SignTimings;

// The program's one door to the token: owns the loaded PKCS #11 module, the open session and
// the certificates read at login. Every failure the user should see is a DSCError with its
// finished message.
//
// A login ends by itself when the token shows it is gone: a look finds no token, a call on the
// session answers that the session or the device is gone (CKR_SESSION_HANDLE_INVALID,
// CKR_SESSION_CLOSED, CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT, CKR_USER_NOT_LOGGED_IN,
// CKR_DEVICE_ERROR), or the token in the logged-in slot has another serial number. The manager
// then closes its session (logged_in() turns false) and, in a signature, fails with
// LOGIN_ENDED_MESSAGE.
//
// A signature that fails on the token never spoils the next one: the operation is ended, and the
// session is replaced by a fresh one of the same login (which the token keeps while another of
// its sessions is open). When the token allows no second session or does not carry the login
// over, the session stays; if the token then still holds the failed operation, the login ends
// with a message that says so.
//
// Thread safety: every operation takes one lock, so operations never overlap and no session is
// closed under an operation that uses it. The window's thread polls with try_token_info(),
// which skips its turn instead of waiting while a login or signature holds the lock.
class DSCManager {
public:
    // What a signature says when it finds the login ended under it.
    static constexpr const char* LOGIN_ENDED_MESSAGE =
        "The token was removed or replaced, so the login has ended. Please connect again with "
        "your PIN.";

    DSCManager();
    ~DSCManager();
    DSCManager(const DSCManager&) = delete;
    DSCManager& operator=(const DSCManager&) = delete;

    // Closes, releases the module held so far, then loads the module at dll_path.
    // On failure the manager holds no module.
    void set_driver(const std::filesystem::path& dll_path);

    // The token in the first slot holding one, or none; a slot listed as holding a token whose
    // token info answers that none is there is passed over. Never fails; waits for a running
    // operation to end. While logged in it also checks that the login still holds (a token is
    // there, the session answers, the serial number is the one logged in to) and ends it
    // otherwise.
    std::optional<TokenInfo> token_info();

    // As token_info(), but answers false at once (leaving `info` alone) while another
    // operation holds the manager; true with `info` set otherwise.
    bool try_token_info(std::optional<TokenInfo>& info);

    // Logs in with the PIN exactly as typed (UTF-8) and answers the active certificate. A token
    // whose flags say it is locked is not asked at all. A refused PIN's message is followed by
    // pin_warning() of the token as it stands after the refusal.
    CertificateRecord login(const std::string& pin);

    // Ends the session and forgets the certificates; the module stays loaded. Never fails.
    void close();

    // Signs options.in_pdf into options.out_pdf and answers out_pdf. The output is written to
    // a temporary file beside the target and renamed over it only when complete, so a failure
    // leaves any existing file as it was.
    //
    // Before the token is asked, the long-term validation data is gathered (ltv/gather.h), on
    // the calling thread and without holding the manager, within ten seconds: the chain up to
    // the root (the token's certificates first) and a checked OCSP answer or revocation list
    // for the signer and each CA certificate below the root. The chain below the root goes into
    // the CMS, and everything into the PDF's document security store in the same update. A
    // revoked certificate fails with CertificateRevoked before anything is written; a status
    // that could not be had (offline, a server down or slow, an answer that does not check out,
    // "unknown") leaves that part out and `report` says so. A set options.cancel stops the wait
    // with SignatureCancelled.
    //
    // A key with CKA_ALWAYS_AUTHENTICATE gets its PIN from `signature_pin` between C_SignInit
    // and C_Sign (C_Login as CKU_CONTEXT_SPECIFIC); while it waits for the answer the manager
    // stays locked. No prompt, or none answered, fails with SignatureCancelled; a locked token
    // fails without asking; a refused PIN fails with the login's message and pin_warning(). The
    // login itself stays in all these cases.
    std::filesystem::path sign_pdf(const SigningOptions& options,
                                   const SignaturePin& signature_pin = {},
                                   SignatureReport* report = nullptr);

    // Whether the key of the active certificate asks for its PIN for each signature
    // (CKA_ALWAYS_AUTHENTICATE). False when not logged in or the token cannot say.
    bool signature_asks_pin();

    bool logged_in() const;
    std::optional<std::filesystem::path> dll_path() const;
    std::vector<CertificateRecord> certs() const;
    std::optional<CertificateRecord> active_cert() const;

    // The certificates read at the last login that may sign (not a CA; no key usage, or
    // digitalSignature or nonRepudiation), each with why it cannot sign here if it cannot (its
    // private key is not on the token, its key type). Empty after close().
    std::vector<SigningCertificate> signing_certificates() const;
    // Those of them that can sign: the ones the user may choose from. With fewer than two there
    // is nothing to choose.
    std::vector<CertificateRecord> signing_choices() const;
    // Makes the signing choice with this DER encoding the active certificate, the one that
    // sign_pdf embeds and whose key signs. False, changing nothing, when no login holds such a
    // choice. A new login starts again from the default choice.
    bool select_cert(const Bytes& der);

private:
    // sign_pdf, filling `timings` when given; the benchmark reaches it through sign_pdf_timed.
    std::filesystem::path _sign_pdf(const SigningOptions& options, SignTimings* timings,
                                    const SignaturePin& signature_pin = {},
                                    SignatureReport* report = nullptr);
    friend std::filesystem::path sign_pdf_timed(DSCManager& manager, const SigningOptions& options,
                                                SignTimings& timings, SignatureReport* report);
    // Tests point the gathering elsewhere and shorten its time-outs (signing/long_term.h).
    friend void set_validation_network(DSCManager& manager, std::shared_ptr<ltv::Fetcher> fetcher,
                                       const ltv::Limits& limits);

    // The certificate that signs; throws the messages for no login and no certificate.
    const CertificateRecord& _signing_cert_locked() const;

    // `serial_read`, when given, says whether the token's serial number could be read.
    std::optional<TokenInfo> token_info_locked(bool* serial_read = nullptr);
    void close_locked();
    // After reading certs_: the signing certificates, and the active certificate by the default
    // rule (the first that may sign, else the first), moved to the first that can sign when it
    // cannot.
    void _choose_default_cert_locked();
    // After a failed signature: a fresh session of the same login in place of session_, when
    // the token allows one and shows it logged in. Answers whether it was replaced; never fails.
    bool _renew_session_locked() noexcept;
    // A signature's token failure (pkcs11::TokenError or BadAnswer): when the session or the
    // token is gone, ends the login and throws LOGIN_ENDED_MESSAGE; otherwise replaces the
    // session (_renew_session_locked) and throws "Signing failed on the token: " + its text.
    [[noreturn]] void _signature_failed_locked(const std::exception& error);
    void _close_session();
    // Ends the login when the token is not the one logged in to, or the session is gone.
    // The token of `slot` as it stands now, flags included; none when it cannot be read.
    std::optional<TokenInfo> _read_token_locked(unsigned long slot) const;
    // The context-specific login of one signature (see sign_pdf).
    void _authenticate_signature_locked(const SignaturePin& signature_pin);
    void _check_login_locked(const std::optional<TokenInfo>& token, bool serial_read);

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> dll_path_;
    std::unique_ptr<pkcs11::Module> pkcs11_;
    std::unique_ptr<pkcs11::Session> session_;
    std::atomic<bool> logged_in_{false};
    std::vector<CertificateRecord> certs_;
    std::vector<SigningCertificate> signing_certs_;
    std::optional<CertificateRecord> active_cert_;
    // What the logged-in token offers to sign with; empty when it did not say.
    std::vector<unsigned long> mechanisms_;
    // The token logged in to: its slot and serial number.
    unsigned long login_slot_ = 0;
    std::optional<std::string> login_serial_; // none when it could not be read
    // Where the long-term validation data is asked, and within which bounds.
    std::shared_ptr<ltv::Fetcher> fetcher_;
    std::shared_ptr<const ltv::Limits> limits_;
};

} // namespace dsc
