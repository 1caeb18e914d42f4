// The signing half of App: card 5, from choosing the invoice to the signed file. The signature
// runs on a worker; its result comes back through the job queue (token_controller.cpp drains
// it). The signer writes a temporary file beside the target and renames it over the target
// only when complete, so a failed or abandoned signature never damages an existing file.
//
// The output name follows the input (derived_output_name) until the user chooses or types one
// of their own, which then stays. An existing file is only replaced with the user's say: the
// Save dialog asks for the file it chose, and for any other name Sign asks first. Either
// answer covers one signature.
#include "app.h"
#include "controller_text.h"
#include "palette.h"
#include "widgets.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

namespace dsc::app {

namespace {

const QList<FileFilter> kPdfFilter = {{QStringLiteral("PDF files"), {QStringLiteral("*.pdf")}}};

// Whether anything, even a dangling link, already has this name.
bool name_taken(const QString& path) {
    std::error_code error;
    const auto type = std::filesystem::symlink_status(to_path(path), error).type();
    return type != std::filesystem::file_type::not_found &&
           type != std::filesystem::file_type::none;
}

} // namespace

void App::_choose_in() {
    const std::optional<QString> chosen =
        dialogs->open_file(QStringLiteral("Select an invoice PDF"), kPdfFilter);
    if (!chosen) {
        return;
    }
    in_path_edit->setText(*chosen);
    if (_output_follows_input()) {
        derived_out = derived_output_name(*chosen);
        out_path_edit->setText(derived_out);
    }
}

void App::_choose_out() {
    const std::optional<QString> chosen = dialogs->save_file(
        QStringLiteral("Save the signed PDF as"), QStringLiteral(".pdf"), kPdfFilter);
    if (chosen) {
        out_path_edit->setText(*chosen);
        derived_out.clear();
        confirmed_out = *chosen;
    }
}

bool App::_output_follows_input() const {
    const QString out = out_path_edit->text();
    return out.trimmed().isEmpty() || out == derived_out;
}

void App::_do_sign() {
    if (!mgr->logged_in()) {
        _set_sign_msg(QStringLiteral("Please connect with your PIN first."), false);
        return;
    }
    const QString in_path = in_path_edit->text().trimmed();
    QString out_path = out_path_edit->text().trimmed();
    if (in_path.isEmpty() || !QFileInfo(in_path).isFile()) {
        _set_sign_msg(QStringLiteral("Please choose a valid invoice PDF."), false);
        return;
    }
    if (_output_follows_input()) {
        // Also for an input typed rather than chosen.
        derived_out = derived_output_name(in_path);
        out_path = derived_out;
        out_path_edit->setText(out_path);
    }
    // Asked here, at Sign: a file that appears after this answer is replaced like a new one.
    if (out_path != confirmed_out && name_taken(out_path)) {
        const bool replace = dialogs->question(
            QStringLiteral("Replace the file?"),
            QStringLiteral("%1 already exists.\n\nReplace it with the signed PDF?")
                .arg(QDir::toNativeSeparators(out_path)));
        if (!replace) {
            _set_sign_msg(QStringLiteral("Not signed: the existing file was left as it was."),
                          std::nullopt);
            return;
        }
    }
    // A confirmation covers one signature; the file it allowed to replace is new after it.
    confirmed_out.clear();

    signing = true;
    sign_button->setEnabled(false);
    _set_sign_msg(QStringLiteral("Signing..."), std::nullopt);

    dsc::SigningOptions options;
    options.in_pdf = to_path(in_path);
    options.out_pdf = to_path(out_path);
    options.visible = stamp_check->isChecked();
    options.reason = reason_edit->text().toStdString();
    options.location = location_edit->text().toStdString();
    std::filesystem::path target = options.out_pdf;
    _start_worker(
        [mgr = mgr, jobs = jobs, options = std::move(options), out_path] {
            JobMessage message{JobKind::sign_err, QString()};
            try {
                mgr->sign_pdf(options);
                message = {JobKind::sign_ok, out_path};
            } catch (const dsc::DSCError& error) {
                message.payload = QString::fromUtf8(error.what());
            } catch (const std::exception& error) {
                message.payload = QStringLiteral("Unknown error: %1").arg(error.what());
            } catch (...) {
                message.payload = QStringLiteral("Unknown error: unrecognised failure");
            }
            jobs->post(std::move(message));
        },
        JobKind::sign_err, std::move(target));
}

void App::_set_sign_msg(const QString& text, std::optional<bool> ok) {
    sign_msg->setText(text);
    set_text_colour(sign_msg, message_colour(ok));
}

} // namespace dsc::app
