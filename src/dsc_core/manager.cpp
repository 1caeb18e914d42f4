#include "dsc_core/manager.h"

#include "certificate.h"
#include "dsc_platform/platform.h"
#include "ltv/gather.h"
#include "pkcs11/module.h"
#include "pkcs11/token_error.h"

#include <algorithm>

namespace dsc {

namespace {

constexpr const char* kLockedMessage =
    "The token is LOCKED!\nToo many wrong PIN attempts. You now need to unlock it with the PUK "
    "using your token utility (e.g. the ePass/ProxKey tool), otherwise the DSC must be "
    "re-issued.";

constexpr const char* kStuckMessage =
    "The token did not finish an earlier operation and would not start the signature, so the "
    "login has ended. Please connect again with your PIN.";

constexpr const char* kFewAttempts =
    "Careful: the token reports that few PIN attempts are left. A few more wrong PINs lock it.";
constexpr const char* kFinalTry =
    "Careful: one more wrong PIN locks the token. Check the PIN before you type it.";
constexpr const char* kToBeChanged =
    "The token asks for a new PIN: change it with the token vendor's utility first.";

// A message followed by the token's PIN warning, each once.
std::string with_warning(std::string message, const std::string& warning) {
    if (!warning.empty() && message != warning) {
        message += "\n" + warning;
    }
    return message;
}

// The token's fields and PIN flags as the program shows them.
TokenInfo describe_token(CK_SLOT_ID slot, const CK_TOKEN_INFO& raw) {
    TokenInfo info;
    info.slot = slot;
    info.label = _to_str(raw.label, sizeof raw.label);
    info.model = _to_str(raw.model, sizeof raw.model);
    info.manufacturer = _to_str(raw.manufacturerID, sizeof raw.manufacturerID);
    info.serial = _to_str(raw.serialNumber, sizeof raw.serialNumber);
    info.pin_count_low = (raw.flags & CKF_USER_PIN_COUNT_LOW) != 0;
    info.pin_final_try = (raw.flags & CKF_USER_PIN_FINAL_TRY) != 0;
    info.pin_locked = (raw.flags & CKF_USER_PIN_LOCKED) != 0;
    info.pin_to_be_changed = (raw.flags & CKF_USER_PIN_TO_BE_CHANGED) != 0;
    return info;
}

// Answers of a token call that mean the login cannot go on: the session or the token itself is
// gone (pulled, put back, reset), so only a new login helps.
bool session_gone(CK_RV rv) {
    switch (rv) {
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_DEVICE_ERROR:
        return true;
    default:
        return false;
    }
}

// What the user reads when C_Login refuses the PIN or fails.
std::string login_failure_message(const pkcs11::TokenError& error) {
    switch (error.rv()) {
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
        return "Incorrect password (PIN). Enter the correct PIN and try again.";
    case CKR_PIN_LEN_RANGE:
        return "PIN length is wrong. Please enter the correct PIN.";
    case CKR_PIN_LOCKED:
        return kLockedMessage;
    default:
        return std::string("Login error: ") + error.what();
    }
}

} // namespace

std::string pin_warning(const TokenInfo& token) {
    if (token.pin_locked) {
        // Nothing else matters once it is locked.
        return kLockedMessage;
    }
    std::string warning;
    if (token.pin_final_try) {
        warning = kFinalTry;
    } else if (token.pin_count_low) {
        warning = kFewAttempts;
    }
    if (token.pin_to_be_changed) {
        warning += (warning.empty() ? "" : "\n") + std::string(kToBeChanged);
    }
    return warning;
}

DSCManager::DSCManager()
    : fetcher_(std::make_shared<ltv::HttpFetcher>()),
      limits_(std::make_shared<const ltv::Limits>()) {}

DSCManager::~DSCManager() {
    std::lock_guard lock(mutex_);
    close_locked();
    pkcs11_.reset();
}

void DSCManager::set_driver(const std::filesystem::path& dll_path) {
    std::lock_guard lock(mutex_);
    close_locked();
    // Release first: loading the same DLL again (a refresh) needs the old one finalised.
    pkcs11_.reset();
    dll_path_ = dll_path;
    try {
        pkcs11_ = std::make_unique<pkcs11::Module>(dll_path);
    } catch (const pkcs11::TokenError& e) {
        throw DSCError(pkcs11::load_failure_message(e));
    } catch (const std::exception& e) {
        throw DSCError("Could not load the driver: " + platform::path_text(dll_path) + "\n" +
                       e.what());
    }
}

std::optional<TokenInfo> DSCManager::token_info() {
    std::lock_guard lock(mutex_);
    return token_info_locked();
}

bool DSCManager::try_token_info(std::optional<TokenInfo>& info) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        return false;
    }
    info = token_info_locked();
    return true;
}

std::optional<TokenInfo> DSCManager::token_info_locked(bool* serial_read_out) {
    if (!pkcs11_) {
        return std::nullopt;
    }
    std::optional<TokenInfo> found;
    bool serial_read = false;
    // Polling must never stop: every failure here means "no token".
    try {
        for (const CK_SLOT_ID slot : pkcs11_->slots_with_token()) {
            TokenInfo info;
            info.slot = slot;
            try {
                info = describe_token(slot, pkcs11_->token_info(slot));
                serial_read = true;
            } catch (const pkcs11::TokenError& e) {
                // Some drivers list slots of empty readers as holding a token; their token
                // info tells.
                if (e.rv() == CKR_TOKEN_NOT_PRESENT || e.rv() == CKR_TOKEN_NOT_RECOGNIZED) {
                    continue;
                }
                info.label.clear();
            }
            if (info.label.empty()) {
                info.label = "DSC Token";
            }
            found = std::move(info);
            break;
        }
    } catch (const std::exception&) {
        found.reset();
    }
    _check_login_locked(found, serial_read);
    if (serial_read_out != nullptr) {
        *serial_read_out = serial_read;
    }
    return found;
}

void DSCManager::_check_login_locked(const std::optional<TokenInfo>& token, bool serial_read) {
    if (!logged_in_ || !session_) {
        return;
    }
    // Pulled out: whatever the driver still says of the session, the login is gone.
    if (!token) {
        close_locked();
        return;
    }
    // Another token in the same slot: its PIN was never given, and the session (if the driver
    // keeps it) belongs to the one that left.
    const bool swapped = serial_read && login_serial_ && token->slot == login_slot_ &&
                         token->serial != *login_serial_;
    // A token pulled and put back between two polls looks present as before; only its session
    // tells. Answers other than "gone" (a driver without C_GetSessionInfo) keep the login.
    if (swapped || session_gone(session_->state())) {
        close_locked();
    }
}

CertificateRecord DSCManager::login(const std::string& pin) {
    if (pin.empty()) {
        throw DSCError("Password (PIN) is empty. Please enter the PIN.");
    }
    std::lock_guard lock(mutex_);
    bool serial_read = false;
    auto token = token_info_locked(&serial_read);
    if (!token) {
        throw DSCError("No DSC token found. Please insert the token properly.");
    }
    if (token->pin_locked) {
        // Every attempt on a locked token is wasted; it may even count against the PUK.
        throw DSCError(kLockedMessage);
    }
    _close_session();

    try {
        session_ = pkcs11_->open_session(token->slot);
    } catch (const pkcs11::TokenError& e) {
        throw DSCError(std::string("Could not open a session with the token: ") + e.what());
    }

    try {
        session_->login(pin);
    } catch (const pkcs11::TokenError& e) {
        // Some tokens keep the login across sessions (or after a replug); that is success.
        if (e.rv() != CKR_USER_ALREADY_LOGGED_IN) {
            _close_session();
            // The flags as the refusal left them: the next attempt may be the last.
            const auto now = _read_token_locked(token->slot);
            throw DSCError(with_warning(login_failure_message(e), now ? pin_warning(*now) : ""));
        }
    }

    logged_in_ = true;
    login_slot_ = token->slot;
    login_serial_ = serial_read ? std::optional(token->serial) : std::nullopt;
    try {
        mechanisms_ = pkcs11_->mechanisms(token->slot);
    } catch (const pkcs11::TokenError&) {
        mechanisms_.clear(); // signing then takes the mechanisms most tokens have
    }
    certs_ = _read_certificates(*session_);
    _choose_default_cert_locked();
    if (!active_cert_) {
        throw DSCError("Login succeeded, but no certificate was found on the token.");
    }
    return *active_cert_;
}

void DSCManager::_choose_default_cert_locked() {
    signing_certs_ = _signing_certificates(*session_, certs_);
    const std::optional<std::size_t> signer = _default_signer(certs_);
    active_cert_ = signer ? std::optional(certs_[*signer]) : std::nullopt;
    // A certificate whose key is not on the token (or of a type that cannot sign) cannot sign:
    // the token's only key would make a signature that does not match it. One that can goes
    // first then.
    const auto can_sign = [](const SigningCertificate& c) { return c.unusable.empty(); };
    const auto first_usable = std::find_if(signing_certs_.begin(), signing_certs_.end(), can_sign);
    const auto active = std::find_if(
        signing_certs_.begin(), signing_certs_.end(),
        [this](const SigningCertificate& c) { return active_cert_ && c.record == *active_cert_; });
    if (active_cert_ && first_usable != signing_certs_.end() &&
        (active == signing_certs_.end() || !can_sign(*active))) {
        active_cert_ = first_usable->record;
    }
}

bool DSCManager::select_cert(const Bytes& der) {
    std::lock_guard lock(mutex_);
    auto chosen = std::find_if(
        signing_certs_.begin(), signing_certs_.end(),
        [&](const SigningCertificate& c) { return c.record.der == der && c.unusable.empty(); });
    if (!logged_in_ || chosen == signing_certs_.end()) {
        return false;
    }
    active_cert_ = chosen->record;
    return true;
}

bool DSCManager::_renew_session_locked() noexcept {
    if (!pkcs11_ || !session_ || !logged_in_) {
        return false;
    }
    try {
        std::unique_ptr<pkcs11::Session> fresh = pkcs11_->open_session(login_slot_);
        // The login belongs to the token: a session opened while another is logged in is
        // logged in too, on every driver that follows the standard. One that is not cannot
        // take the old one's place.
        if (fresh->user_functions().value_or(false)) {
            session_->close_keeping_login();
            session_ = std::move(fresh);
            return true;
        }
        fresh->close_keeping_login();
    } catch (...) {
        // No second session (CKR_SESSION_COUNT on a token that allows one): the old one stays.
    }
    return false;
}

std::optional<TokenInfo> DSCManager::_read_token_locked(unsigned long slot) const {
    if (!pkcs11_) {
        return std::nullopt;
    }
    try {
        return describe_token(slot, pkcs11_->token_info(slot));
    } catch (const pkcs11::TokenError&) {
        return std::nullopt;
    }
}

void DSCManager::_authenticate_signature_locked(const SignaturePin& signature_pin) {
    const auto token = _read_token_locked(login_slot_);
    const std::string warning = token ? pin_warning(*token) : "";
    if (token && token->pin_locked) {
        throw DSCError(kLockedMessage);
    }
    std::optional<std::string> pin = signature_pin ? signature_pin(warning) : std::nullopt;
    if (!pin) {
        throw SignatureCancelled(
            "Not signed: the signature PIN was not entered. No file was written.");
    }
    // Wiped however the login ends.
    struct WipeOnExit {
        std::string& text;
        explicit WipeOnExit(std::string& pin_text) : text(pin_text) {}
        WipeOnExit(const WipeOnExit&) = delete;
        WipeOnExit& operator=(const WipeOnExit&) = delete;
        ~WipeOnExit() { platform::wipe(text.data(), text.size()); }
    } wipe_pin{*pin};
    try {
        session_->login_context(*pin);
    } catch (const pkcs11::TokenError& e) {
        if (session_gone(e.rv())) {
            throw; // the signature's own handling ends the login
        }
        const auto now = _read_token_locked(login_slot_);
        throw DSCError(with_warning(login_failure_message(e), now ? pin_warning(*now) : ""));
    }
}

void DSCManager::close() {
    std::lock_guard lock(mutex_);
    close_locked();
}

void DSCManager::close_locked() {
    _close_session();
    certs_.clear();
    signing_certs_.clear();
    active_cert_.reset();
    login_serial_.reset();
    mechanisms_.clear();
}

void DSCManager::_signature_failed_locked(const std::exception& error) {
    const auto* token_error = dynamic_cast<const pkcs11::TokenError*>(&error);
    if (token_error != nullptr && session_gone(token_error->rv())) {
        close_locked();
        throw DSCError(LOGIN_ENDED_MESSAGE);
    }
    // The session may still hold the failed operation (or a search the driver never ended):
    // the next signature starts in a fresh one.
    const bool renewed = _renew_session_locked();
    if (token_error != nullptr && token_error->rv() == CKR_OPERATION_ACTIVE && !renewed) {
        // A token that keeps an operation it was told to end and allows no other session: only
        // a new login clears it.
        close_locked();
        throw DSCError(kStuckMessage);
    }
    throw DSCError(std::string("Signing failed on the token: ") + error.what());
}

void DSCManager::_close_session() {
    if (session_) {
        session_->close();
        session_.reset();
    }
    logged_in_ = false;
}

bool DSCManager::logged_in() const {
    return logged_in_;
}

std::optional<std::filesystem::path> DSCManager::dll_path() const {
    std::lock_guard lock(mutex_);
    return dll_path_;
}

std::vector<CertificateRecord> DSCManager::certs() const {
    std::lock_guard lock(mutex_);
    return certs_;
}

std::vector<SigningCertificate> DSCManager::signing_certificates() const {
    std::lock_guard lock(mutex_);
    return signing_certs_;
}

std::vector<CertificateRecord> DSCManager::signing_choices() const {
    std::lock_guard lock(mutex_);
    std::vector<CertificateRecord> choices;
    for (const SigningCertificate& c : signing_certs_) {
        if (c.unusable.empty()) {
            choices.push_back(c.record);
        }
    }
    return choices;
}

std::optional<CertificateRecord> DSCManager::active_cert() const {
    std::lock_guard lock(mutex_);
    return active_cert_;
}

} // namespace dsc
