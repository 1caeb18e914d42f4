/*
 * Builds the texts the controllers show and converts times and paths between the core's types and
 * Qt's. Printed dates come from cert_date, with plain_time as the fallback, and cert_validity
 * decides both the note beside a certificate and the question asked before signing with it. The
 * functions keep no state, and those that judge a certificate take the current time as a
 * parameter, so only utc_now reads the clock.
 */
#include "controller_text.h"

#include "dsc_core/manager.h"
#include "dsc_core/output_name.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <array>
#include <chrono>

namespace dsc::app {

namespace {

// Year, month and day of a UTC time point, valid for every value of sys_seconds.
std::chrono::year_month_day civil_date(dsc::UtcTime time) {
    // Floor rounds towards the earlier day, where a plain cast would round towards zero: one
    // second before 1970 belongs to 31 December 1969, not 1 January 1970.
    return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(time)};
}

} // namespace

QString derived_output_name(const QString& in_path) {
    return path_text(dsc::derived_output_name(to_path(in_path)));
}

QString unknown_error(const QString& what) {
    return QStringLiteral("Unknown error: %1").arg(what);
}

QString token_status_text(const std::optional<QString>& label, bool driver) {
    if (label) {
        return QStringLiteral("Connected:  %1").arg(*label);
    }
    return driver ? QStringLiteral("Not connected - please insert DSC token")
                  : QStringLiteral("Not connected - no token driver is loaded");
}

QString no_driver_text() {
    return QStringLiteral("No token driver was found on this computer. Install the software that "
                          "came with your DSC token, or use \"Browse...\" to choose its driver "
                          "file.");
}

std::optional<QString> cert_date(dsc::UtcTime time) {
    // A fixed table, so the month names do not follow the user's locale.
    static constexpr std::array<const char*, 12> months = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto date = civil_date(time);
    const int year = static_cast<int>(date.year());
    // This test must come before the formatting, which relies on a month of 1 to 12 for its index
    // and on a year that fits four digits.
    if (!date.ok() || year < 1 || year > 9999) {
        return std::nullopt;
    }
    // For 5 March 2026 the day is padded to "05", month 3 takes entry 2, "Mar", and the result is
    // "05-Mar-2026".
    return QStringLiteral("%1-%2-%3")
        .arg(static_cast<unsigned>(date.day()), 2, 10, QLatin1Char('0'))
        .arg(QLatin1String(months.at(static_cast<unsigned>(date.month()) - 1)))
        .arg(year, 4, 10, QLatin1Char('0'));
}

QString plain_time(dsc::UtcTime time) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    // The day is floored, so the remainder is never negative: one second before 1970 leaves 86399
    // seconds, shown as 23:59:59.
    const std::chrono::hh_mm_ss clock{time - day};
    const auto date = civil_date(time);
    // The widths are minimums, so a year above 9999 is printed in full instead of being cut.
    return QStringLiteral("%1-%2-%3 %4:%5:%6 UTC")
        .arg(static_cast<int>(date.year()), 4, 10, QLatin1Char('0'))
        .arg(static_cast<unsigned>(date.month()), 2, 10, QLatin1Char('0'))
        .arg(static_cast<unsigned>(date.day()), 2, 10, QLatin1Char('0'))
        .arg(clock.hours().count(), 2, 10, QLatin1Char('0'))
        .arg(clock.minutes().count(), 2, 10, QLatin1Char('0'))
        .arg(clock.seconds().count(), 2, 10, QLatin1Char('0'));
}

QString cert_text(const std::optional<dsc::CertificateRecord>& record) {
    if (!record) {
        return QStringLiteral("-");
    }
    const auto from = cert_date(record->valid_from);
    const auto to = cert_date(record->valid_to);
    // Both dates are tested for each text, so the two ends share one form: if valid_to falls in
    // the year 10000, valid_from is printed by plain_time as well.
    const QString from_text = from && to ? *from : plain_time(record->valid_from);
    const QString to_text = from && to ? *to : plain_time(record->valid_to);
    // One arg call with all four strings fills the markers in a single pass, so a "%1" inside a
    // certificate's name stays as it is. Chained calls would replace it.
    return QStringLiteral("Name: %1\nIssued by: %2\nValid: %3  to  %4")
        .arg(QString::fromStdString(record->cn), QString::fromStdString(record->issuer), from_text,
             to_text);
}

QString chain_text(const QStringList& names, bool complete) {
    // Without names the result is empty even when `complete` is false, so the ending about a
    // missing issuer never stands alone.
    if (names.isEmpty()) {
        return {};
    }
    QString text = QStringLiteral("Chain: ") + names.join(QStringLiteral(" > "));
    return complete ? text : text + QStringLiteral(", then an issuer that could not be found");
}

QString signed_text(const QString& path, const QString& validation_note) {
    QString text = QStringLiteral("Signed PDF created:\n%1").arg(path);
    return validation_note.isEmpty() ? text : text + QLatin1Char('\n') + validation_note;
}

CertValidity cert_validity(const dsc::CertificateRecord& record, dsc::UtcTime now) {
    // Both limits are inclusive: at exactly valid_from or valid_to the certificate is still valid,
    // and one second later than valid_to it is expired.
    if (now < record.valid_from) {
        return CertValidity::not_yet_valid;
    }
    return now > record.valid_to ? CertValidity::expired : CertValidity::valid;
}

dsc::UtcTime utc_now() {
    // The system clock may tick in fractions of a second; flooring drops them, so the result is
    // never ahead of the clock.
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

namespace {

// Each date falls back on its own here, unlike in cert_text, so one entry can show a short date
// beside a plain one.
QString shown_date(dsc::UtcTime time) {
    return cert_date(time).value_or(plain_time(time));
}

} // namespace

std::optional<QString> cert_validity_note(const dsc::CertificateRecord& record, dsc::UtcTime now) {
    // There is no default label, so a compiler can warn when a new CertValidity value is not
    // handled here.
    switch (cert_validity(record, now)) {
    case CertValidity::expired:
        return QStringLiteral("(expired on %1)").arg(shown_date(record.valid_to));
    case CertValidity::not_yet_valid:
        return QStringLiteral("(valid from %1)").arg(shown_date(record.valid_from));
    case CertValidity::valid:
        break;
    }
    return std::nullopt;
}

QString cert_choice_text(const dsc::CertificateRecord& record, dsc::UtcTime now) {
    QString text =
        QStringLiteral("%1 - issued by %2 - %3 to %4")
            .arg(QString::fromStdString(record.cn), QString::fromStdString(record.issuer),
                 shown_date(record.valid_from), shown_date(record.valid_to));
    if (const std::optional<QString> note = cert_validity_note(record, now)) {
        text += QLatin1Char(' ') + *note;
    }
    return text;
}

QString cert_choice_text(const dsc::SigningCertificate& certificate, dsc::UtcTime now) {
    QString text = cert_choice_text(certificate.record, now);
    // An empty `unusable` means that nothing stops the certificate from signing. The reason goes
    // after the validity note, so an expired certificate can carry both.
    if (!certificate.unusable.empty()) {
        text += QStringLiteral(" - cannot sign: ") + QString::fromStdString(certificate.unusable);
    }
    return text;
}

// Expects a certificate whose `unusable` is filled, since that text is the reason given in the
// sentence.
QString cannot_sign_text(const dsc::SigningCertificate& certificate) {
    return QStringLiteral("%1 cannot sign: %2.")
        .arg(QString::fromStdString(certificate.record.cn),
             QString::fromStdString(certificate.unusable));
}

QString pin_warning_text(const dsc::TokenInfo& token) {
    return QString::fromStdString(dsc::pin_warning(token));
}

QString signature_pin_title() {
    return QStringLiteral("Signature PIN");
}

QString signature_pin_text(const QString& in_path, const QString& warning) {
    // Only the file name is shown: "invoices/INV-001.pdf" appears as "INV-001.pdf".
    QString text = QStringLiteral("The token asks for its PIN again for each signature.\n"
                                  "Enter the token's PIN to sign %1:")
                       .arg(QFileInfo(in_path).fileName());
    if (!warning.isEmpty()) {
        text += QStringLiteral("\n\n") + warning;
    }
    return text;
}

InvalidCertQuestion invalid_cert_question(const dsc::CertificateRecord& record, dsc::UtcTime now) {
    const QString holder = QString::fromStdString(record.cn);
    const QString consequence = QStringLiteral(
        "PDF readers such as Adobe Reader will show a signature made with it as invalid.");
    // Only the not-yet-valid case is tested, and everything else gets the expired wording. Callers
    // must therefore ask only for a certificate that is outside its validity at `now`.
    if (cert_validity(record, now) == CertValidity::not_yet_valid) {
        return {QStringLiteral("Certificate not yet valid"),
                QStringLiteral("The certificate of %1 is valid only from %2.\n\n%3\n\nSign "
                               "anyway?")
                    .arg(holder, shown_date(record.valid_from), consequence)};
    }
    return {QStringLiteral("Certificate expired"),
            QStringLiteral("The certificate of %1 expired on %2.\n\n%3\n\nSign anyway?")
                .arg(holder, shown_date(record.valid_to), consequence)};
}

UnshownStampQuestion unshown_stamp_question(const std::vector<dsc::StampField>& fields) {
    QStringList names;
    for (const dsc::StampField field : fields) {
        names.append(field == dsc::StampField::holder ? QStringLiteral("the holder's name")
                                                      : QStringLiteral("the reason"));
    }
    // takeLast needs at least one name, so `fields` must not be empty. The last name is taken off
    // to be joined with "and" instead of a comma.
    const QString last = names.takeLast();
    // One field gives "the reason"; holder and reason give "the holder's name and the reason".
    // Repeated fields are not merged.
    const QString named =
        names.isEmpty() ? last : names.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
    return {QStringLiteral("Characters the stamp cannot show"),
            QStringLiteral("The stamp cannot show some characters of %1; they will appear as "
                           "?. Sign anyway?")
                .arg(named)};
}

QString batch_pin_progress_text(const QString& line) {
    return line + QStringLiteral(" - the token asks for the signature PIN for each invoice");
}

// The inverse of path_text: both must use the same encoding on each platform, or a path that goes
// to the core and back would name another file.
std::filesystem::path to_path(const QString& text) {
#ifdef _WIN32
    // Wide characters keep names that the narrow code page of Windows may be unable to hold.
    return {text.toStdWString()};
#else
    // The local 8-bit encoding of file names (UTF-8 on any current system).
    return {QFile::encodeName(text).toStdString()};
#endif
}

QString path_text(const std::filesystem::path& path) {
#ifdef _WIN32
    return QString::fromStdWString(path.wstring());
#else
    // decodeName undoes the encodeName in to_path; change the two together.
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
#endif
}

} // namespace dsc::app
