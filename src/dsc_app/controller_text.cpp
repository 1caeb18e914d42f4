/*
 * Turns paths, dates, certificate records and token states into the texts the user reads, and
 * converts paths between Qt and the standard library. The functions keep no state, so they can be
 * called in any order. Both date formats take their calendar day from `civil_date`, and
 * `cert_text` chooses between them.
 */
#include "controller_text.h"

#include "dsc_core/manager.h"
#include "dsc_core/output_name.h"

#include <QFile>
#include <QFileInfo>
#include <array>
#include <chrono>

namespace dsc::app {

namespace {

// Year, month and day of a UTC time point, valid for every value of sys_seconds.
std::chrono::year_month_day civil_date(dsc::UtcTime time) {
    // `floor` goes to the earlier day also before 1970: one second before the epoch is 31 December
    // 1969, where a cast that truncates toward zero would give 1 January 1970.
    return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(time)};
}

} // namespace

// The `dsc::` qualifier picks the core function of the same name, which holds the rule; this one
// converts the path on the way in and out.
QString derived_output_name(const QString& in_path) {
    return path_text(dsc::derived_output_name(to_path(in_path)));
}

QString unknown_error(const QString& what) {
    return QStringLiteral("Unknown error: %1").arg(what);
}

// Only a missing label means not connected. A token whose label is empty still counts as
// connected.
QString token_status_text(const std::optional<QString>& label) {
    return label ? QStringLiteral("Connected:  %1").arg(*label)
                 : QStringLiteral("Not connected - please insert DSC token");
}

std::optional<QString> cert_date(dsc::UtcTime time) {
    static constexpr std::array<const char*, 12> months = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto date = civil_date(time);
    const int year = static_cast<int>(date.year());
    // `ok()` also ensures a month from 1 to 12, so the table index below is in range: March is 3
    // and reads entry 2.
    if (!date.ok() || year < 1 || year > 9999) {
        return std::nullopt;
    }
    return QStringLiteral("%1-%2-%3")
        .arg(static_cast<unsigned>(date.day()), 2, 10, QLatin1Char('0'))
        .arg(QLatin1String(months.at(static_cast<unsigned>(date.month()) - 1)))
        .arg(year, 4, 10, QLatin1Char('0'));
}

// The time of day is what remains after the whole days, and is never negative because the day is
// rounded down. For 90061 seconds after the epoch the day is 2 January 1970 and 3661 seconds
// remain, giving "1970-01-02 01:01:01 UTC".
QString plain_time(dsc::UtcTime time) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::hh_mm_ss clock{time - day};
    const auto date = civil_date(time);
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
    // Both conditions test both dates, so the two never appear in different formats: an end date
    // in the year 10000 puts the start date in plain text too.
    const QString from_text = from && to ? *from : plain_time(record->valid_from);
    const QString to_text = from && to ? *to : plain_time(record->valid_to);
    // A single `arg` call fills all four places in one pass, so a "%2" inside a certificate name
    // stays as it is.
    return QStringLiteral("Name: %1\nIssued by: %2\nValid: %3  to  %4")
        .arg(QString::fromStdString(record->cn), QString::fromStdString(record->issuer), from_text,
             to_text);
}

QString pin_warning_text(const dsc::TokenInfo& token) {
    return QString::fromStdString(dsc::pin_warning(token));
}

QString signature_pin_title() {
    return QStringLiteral("Signature PIN");
}

QString signature_pin_text(const QString& in_path, const QString& warning) {
    QString text = QStringLiteral("The token asks for its PIN again for each signature.\n"
                                  "Enter the token's PIN to sign %1:")
                       .arg(QFileInfo(in_path).fileName());
    // The blank line belongs to the warning, so without one the text ends at the prompt.
    if (!warning.isEmpty()) {
        text += QStringLiteral("\n\n") + warning;
    }
    return text;
}

QString batch_pin_progress_text(const QString& line) {
    return line + QStringLiteral(" - the token asks for the signature PIN for each invoice");
}

std::filesystem::path to_path(const QString& text) {
#ifdef _WIN32
    // Windows file names are UTF-16. Going through a narrow string would use the code page and
    // could lose characters.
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
    // Must stay the inverse of `encodeName` in `to_path`, or a path would change on its way there
    // and back.
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
#endif
}

} // namespace dsc::app
