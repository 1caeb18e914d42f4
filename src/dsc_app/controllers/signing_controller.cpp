/*
 * Takes one invoice from file choice to signed PDF: the window's thread asks every question and
 * keeps the state, while stamp checks and the signature itself run on workers. A request passes
 * its checks and questions in a fixed order, then the state turns to signing, and the worker's
 * outcome comes back through the inbox to set it idle again. PIN questions travel the other way in
 * the middle of a signature: the worker waits at the shared desk until this thread answers. Output
 * names are tracked by two remembered strings, the last derived name and the last one confirmed in
 * the Save dialog.
 */
#include "signing_controller.h"

#include "controller_text.h"
#include "driver_probe.h"
#include "dsc_platform/platform.h"

#include <QDir>
#include <QFileInfo>
#include <filesystem>
#include <system_error>
#include <utility>

namespace dsc::app {

namespace {

const QList<FileFilter> kPdfFilter = {{QStringLiteral("PDF files"), {QStringLiteral("*.pdf")}}};

} // namespace

// symlink_status looks at the link itself, so a link whose target is gone still counts as taken.
// The error_code overload reports failure through the type instead of throwing: a status that
// could not be read comes back as none and counts as free.
bool name_taken(const QString& path) {
    std::error_code error;
    const auto type = std::filesystem::symlink_status(to_path(path), error).type();
    return type != std::filesystem::file_type::not_found &&
           type != std::filesystem::file_type::none;
}

// Worker closures share ownership of the desk, so destroying this object alone would not end a
// wait there; close() has to.
SigningController::~SigningController() {
    pin_desk_->close();
}

SigningController::SigningController(std::shared_ptr<dsc::DSCManager> manager, Workers& workers,
                                     Dialogs& dialogs, TokenController& token, QObject* parent)
    : QObject(parent), mgr_(std::move(manager)), workers_(workers), dialogs_(dialogs),
      token_(token) {
    connect(&token_, &TokenController::state_changed, this, [this] {
        // Any state but logged_in drops the cache, so the next login starts with a new one. A
        // worker already running holds its own shared pointer and is not affected.
        if (token_.state() != TokenController::State::logged_in) {
            validation_cache_.reset();
        }
        _emit_button();
    });
}

std::shared_ptr<dsc::ValidationCache> SigningController::_validation_cache() {
    if (!validation_cache_) {
        validation_cache_ = dsc::new_validation_cache();
    }
    return validation_cache_;
}

bool SigningController::sign_enabled() const {
    return token_.state() == TokenController::State::logged_in && state_ == State::idle;
}

// Called for token changes as well as for changes of state_, because the button depends on both.
void SigningController::_emit_button() {
    emit sign_button_changed(token_.state() == TokenController::State::logged_in,
                             state_ != State::idle);
}

void SigningController::_set_state(State state) {
    state_ = state;
    _emit_button();
}

void SigningController::_choose_in(const QString& current_out) {
    const std::optional<QString> chosen =
        dialogs_.open_file(QStringLiteral("Select an invoice PDF"), kPdfFilter);
    if (!chosen) {
        return;
    }
    emit input_chosen(*chosen);
    // Compared with the name derived for the previous input, so this test has to come before
    // derived_out_ is overwritten.
    if (_output_follows_input(current_out)) {
        derived_out_ = derived_output_name(*chosen);
        emit output_changed(derived_out_);
    }
}

void SigningController::_choose_out() {
    const std::optional<QString> chosen = dialogs_.save_file(
        QStringLiteral("Save the signed PDF as"), QStringLiteral(".pdf"), kPdfFilter);
    if (chosen) {
        // Without this, choosing exactly the derived name in the dialog would still count as
        // following, and the next input would overwrite the user's choice.
        derived_out_.clear();
        confirmed_out_ = *chosen;
        emit output_changed(*chosen);
    }
}

// A blank field counts as following. Other text must equal the last derived name exactly, so a
// single added space already makes it the user's own.
bool SigningController::_output_follows_input(const QString& out) const {
    return out.trimmed().isEmpty() || out == derived_out_;
}

// Until the state is set to signing, each refusal simply returns: the state is still idle and
// confirmed_out_ still holds, so pressing Sign again does not repeat the Save dialog's question.
void SigningController::_do_sign(const Request& request) {
    if (!mgr_->logged_in()) {
        emit message(QStringLiteral("Please connect with your PIN first."), false);
        return;
    }
    const QString in_path = request.in_path.trimmed();
    QString out_path = request.out_path.trimmed();
    if (in_path.isEmpty() || !QFileInfo(in_path).isFile()) {
        emit message(QStringLiteral("Please choose a valid invoice PDF."), false);
        return;
    }
    // Takes the untrimmed text, as derived_out_ is matched exactly. Example: a.pdf was chosen and
    // the input then edited by hand to b.pdf; the output still shows the name derived from a.pdf,
    // so it is derived anew from b.pdf.
    if (_output_follows_input(request.out_path)) {
        // Also for an input typed rather than chosen.
        derived_out_ = derived_output_name(in_path);
        out_path = derived_out_;
        emit output_changed(out_path);
    }
    if (!_confirm_certificate()) {
        return;
    }
    // Asked here, at Sign: a file that appears after this answer is replaced like a new one.
    // Signing over the invoice itself is always asked, and so named: the Save dialog's own
    // question, if it asked, did not say that the file is the original.
    const bool original = same_file(to_path(in_path), to_path(out_path));
    // The invoice itself is asked about even if the Save dialog confirmed it. Otherwise a
    // confirmed name passes without a look at the disk, and any other name is asked about only if
    // it exists.
    if (original || (out_path != confirmed_out_ && name_taken(out_path))) {
        const QString shown = QDir::toNativeSeparators(out_path);
        const bool replace =
            original
                ? dialogs_.question(
                      QStringLiteral("Replace the original invoice?"),
                      QStringLiteral("%1 is the original invoice itself.\n\nReplace the original "
                                     "invoice with the signed PDF? The unsigned original will not "
                                     "be kept.")
                          .arg(shown))
                : dialogs_.question(
                      QStringLiteral("Replace the file?"),
                      QStringLiteral("%1 already exists.\n\nReplace it with the signed PDF?")
                          .arg(shown));
        if (!replace) {
            emit message(original
                             ? QStringLiteral("Not signed: the invoice was left as it was.")
                             : QStringLiteral("Not signed: the existing file was left as it was."),
                         std::nullopt);
            return;
        }
    }
    // A confirmation covers one signature; the file it allowed to replace is new after it.
    confirmed_out_.clear();

    // "Signing..." from here on, also while the stamp's text is checked.
    _set_state(State::signing);
    // Cleared at the start and set again only on success, so after a failure Open cannot show the
    // copy of an earlier signature.
    signed_out_.clear();
    emit signed_file_changed(signed_out_);
    emit message(QStringLiteral("Signing..."), std::nullopt);
    // The closure may run after this method has returned, so it holds copies of the request and of
    // the trimmed paths the questions were about.
    _check_stamp_then(request, [this, request, in_path, out_path] {
        _start_signature(request, in_path, out_path);
    });
}

void SigningController::_start_signature(const Request& request, const QString& in_path,
                                         const QString& out_path) {
    dsc::SigningOptions options;
    options.in_pdf = to_path(in_path);
    options.out_pdf = to_path(out_path);
    options.visible = request.visible;
    options.reason = request.reason.toStdString();
    options.location = request.location.toStdString();
    // The signer finds the page and box on the invoice itself, in the same reading of the file.
    options.position = request.position;
    // A new signature asks again what failed for the one before (the user may have gone
    // online since).
    options.validation_cache = _validation_cache();
    dsc::forget_validation_failures(*options.validation_cache);
    // Copied beforehand because options is moved into the worker's closure within the same call
    // that passes the target.
    std::filesystem::path target = options.out_pdf;
    // Taken now, since the token may hold another certificate, or none, when the result arrives;
    // the chain found is reported for this one.
    const dsc::Bytes signer = token_.certificate() ? token_.certificate()->der : dsc::Bytes();
    workers_.start<SignedCopy>(
        inbox_,
        [mgr = mgr_, options = std::move(options), out_path,
         pin = _pin_prompts(inbox_.handle())(in_path)](const Inbox::Handle&) {
            dsc::SignatureReport report;
            mgr->sign_pdf(options, pin, &report);
            // The values follow the member order of SignedCopy; the chain starts empty and is
            // filled by the loop below.
            SignedCopy copy{out_path,
                            QString::fromStdString(report.validation_note),
                            {},
                            report.chain_complete};
            for (const std::string& name : report.chain) {
                copy.chain.append(QString::fromStdString(name));
            }
            return copy;
        },
        [this, signer](const Outcome<SignedCopy>& outcome) { _sign_done(outcome, signer); },
        std::move(target));
}

// Closures in layers: the outer one binds an invoice path, the inner one runs for each PIN request
// and returns what the desk answers. _start_signature binds the path at once, on this thread, so
// only the inner one reaches its worker.
SigningController::PinPrompts SigningController::_pin_prompts(const Inbox::Handle& reply) {
    // `this` is only named in the closure posted back to this thread.
    return [this, desk = pin_desk_, reply](const QString& in_path) -> dsc::SignaturePin {
        return [this, desk, reply, in_path](const std::string& warning) {
            return desk->ask(
                [this, &reply](const PinQuestion& question) {
                    reply.post([this, question] { _answer_pin(question); });
                },
                signature_pin_title(),
                signature_pin_text(in_path, QString::fromStdString(warning)));
        };
    };
}

// `go` may run before this call returns or later from the inbox, so callers must leave nothing to
// do after it.
void SigningController::_check_stamp_then(const Request& request, std::function<void()> go) {
    const std::optional<dsc::CertificateRecord>& cert = token_.certificate();
    // Copied out here so that the worker does not touch token_; without a certificate the name is
    // empty.
    const std::string holder = cert ? cert->cn : std::string();
    const std::string reason = request.reason.toStdString();
    if (!request.visible || !dsc::stamp_fields_need_fonts(holder, reason)) {
        go();
        return;
    }
    // The font files are read on a worker; Sign stays off meanwhile.
    if (state_ == State::idle) {
        // _do_sign arrives here already signing; this covers a caller that is still idle.
        _set_state(State::signing);
    }
    workers_.start<std::vector<dsc::StampField>>(
        inbox_,
        [holder, reason](const Inbox::Handle&) {
            return dsc::unshown_stamp_fields(holder, reason);
        },
        [this, go = std::move(go)](const Outcome<std::vector<dsc::StampField>>& outcome) {
            // A check that failed asks nothing: the signature reports what it finds.
            if (outcome.value && !outcome.value->empty()) {
                const UnshownStampQuestion question = unshown_stamp_question(*outcome.value);
                const int answer =
                    dialogs_.choice(question.title, question.text,
                                    {QStringLiteral("Sign anyway"), QStringLiteral("Cancel")}, 1);
                // Button 0 is "Sign anyway"; every other answer cancels. `go` then never runs, so
                // the state has to be set back to idle here.
                if (answer != 0) {
                    _set_state(State::idle);
                    emit message(
                        QStringLiteral("Not signed: the stamp cannot show some characters."),
                        std::nullopt);
                    return;
                }
            }
            go();
        });
}

bool SigningController::_confirm_certificate() {
    const std::optional<dsc::CertificateRecord>& cert = token_.certificate();
    // Read once, so that the check and the question's text agree even if the certificate expires
    // between the two.
    const dsc::UtcTime now = utc_now();
    if (!cert || cert_validity(*cert, now) == CertValidity::valid) {
        return true;
    }
    const InvalidCertQuestion question = invalid_cert_question(*cert, now);
    const int answer =
        dialogs_.choice(question.title, question.text,
                        {QStringLiteral("Sign anyway"), QStringLiteral("Cancel")}, 1);
    if (answer == 0) {
        return true;
    }
    emit message(QStringLiteral("Not signed: the certificate is not valid at this time."),
                 std::nullopt);
    return false;
}

void SigningController::_sign_done(const Outcome<SignedCopy>& outcome, const dsc::Bytes& signer) {
    // Set before the outcome is looked at, so that Sign comes back after a failure as well as
    // after a success.
    _set_state(State::idle);
    if (!outcome.value) {
        emit message(outcome.error, false);
        // The signature found the session gone, and the manager ended the login.
        token_.login_ended_in_signature();
        return;
    }
    // Stored before the signals go out, so a slot that calls signed_path() already sees the new
    // copy.
    signed_out_ = outcome.value->path;
    emit message(signed_text(signed_out_, outcome.value->note), true);
    emit signed_file_changed(signed_out_);
    token_.chain_found(signer, outcome.value->chain, outcome.value->chain_complete);
}

// Every path ends in answer(), because a worker is waiting for it; an empty optional stands for
// Cancel.
void SigningController::_answer_pin(const PinQuestion& question) {
    std::optional<QString> typed = dialogs_.pin(question.title, question.text);
    std::optional<std::string> pin;
    // An empty answer is taken as Cancel: it could only cost an attempt against the lock.
    if (typed && !typed->isEmpty()) {
        // The conversion makes a second buffer holding the PIN, which is wiped as soon as `pin`
        // has its copy.
        QByteArray utf8 = typed->toUtf8();
        pin.emplace(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        dsc::platform::wipe(utf8.data(), static_cast<std::size_t>(utf8.size()));
    }
    if (typed) {
        // QString stores two bytes per QChar, so the length is scaled: a PIN of 6 digits takes 12
        // bytes here but 6 in UTF-8.
        dsc::platform::wipe(typed->data(), static_cast<std::size_t>(typed->size()) * sizeof(QChar));
    }
    pin_desk_->answer(question.id, std::move(pin));
}

void SigningController::_open_signed() {
    if (signed_out_.isEmpty()) {
        return;
    }
    // The file may have been moved or deleted since it was signed; signed_out_ is kept, so Open
    // works again if it returns.
    if (!QFileInfo(signed_out_).isFile()) {
        emit message(QStringLiteral("The signed PDF is no longer there:\n%1").arg(signed_out_),
                     false);
        return;
    }
    dialogs_.open_path(signed_out_);
}

void SigningController::_show_signed_in_folder() {
    if (signed_out_.isEmpty()) {
        return;
    }
    dialogs_.show_in_folder(signed_out_);
}

} // namespace dsc::app
