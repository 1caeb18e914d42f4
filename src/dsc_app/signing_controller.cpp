// The signing half of App: card 5, from choosing the invoice to the signed file. The signature
// runs on a worker; its result comes back through the job queue (token_controller.cpp drains
// it). The signer writes a temporary file beside the target and renames it over the target
// only when complete, so a failed or abandoned signature never damages an existing file.
#include "app.h"
#include "controller_text.h"
#include "palette.h"
#include "widgets.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <exception>
#include <utility>

namespace dsc::app {

namespace {

const QList<FileFilter> kPdfFilter = {{QStringLiteral("PDF files"), {QStringLiteral("*.pdf")}}};

} // namespace

void App::_choose_in() {
    const std::optional<QString> chosen =
        dialogs->open_file(QStringLiteral("Select an invoice PDF"), kPdfFilter);
    if (!chosen) {
        return;
    }
    in_path_edit->setText(*chosen);
    // An output the user (or an earlier choice) already set is theirs to keep.
    if (out_path_edit->text().trimmed().isEmpty()) {
        out_path_edit->setText(derived_output_name(*chosen));
    }
}

void App::_choose_out() {
    const std::optional<QString> chosen = dialogs->save_file(
        QStringLiteral("Save the signed PDF as"), QStringLiteral(".pdf"), kPdfFilter);
    if (chosen) {
        out_path_edit->setText(*chosen);
    }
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
    if (out_path.isEmpty()) {
        out_path = derived_output_name(in_path);
        out_path_edit->setText(out_path);
    }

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
