// The controllers' pure rules: the derived output name's wrapper, the fixed texts, and the
// certificate block and its dates.
#include "controller_text.h"

#include <QLocale>
#include <QTest>
#include <chrono>
#include <clocale>

using namespace std::chrono;

namespace {

dsc::UtcTime utc(int y, unsigned m, unsigned d, int hour = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hour};
}

} // namespace

class ControllerTextTest : public QObject {
    Q_OBJECT

private slots:
    // The rule itself is the core's (its table is in the core's unit tests); the window's
    // wrapper must carry any character through to it and back.
    void derived_output_name_keeps_every_character() {
        QCOMPARE(dsc::app::derived_output_name(QStringLiteral("/tmp/Rechnung März ✓.pdf")),
                 QStringLiteral("/tmp/Rechnung März ✓-signed.pdf"));
        QCOMPARE(dsc::app::derived_output_name(QStringLiteral(R"(C:\Invoices\INV-001)")),
                 QStringLiteral(R"(C:\Invoices\INV-001-signed.pdf)"));
    }

    void fixed_texts() {
        QCOMPARE(dsc::app::token_status_text(std::nullopt),
                 QStringLiteral("Not connected - please insert DSC token"));
        QCOMPARE(dsc::app::token_status_text(QStringLiteral("Alpha")),
                 QStringLiteral("Connected:  Alpha"));
        // Without a driver no token can be seen: the line does not ask for one.
        QCOMPARE(dsc::app::token_status_text(std::nullopt, false),
                 QStringLiteral("Not connected - no token driver is loaded"));
        QCOMPARE(dsc::app::unknown_error(QStringLiteral("bad_alloc")),
                 QStringLiteral("Unknown error: bad_alloc"));
    }

    void certificate_block() {
        // A German locale must not change the month names.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        std::setlocale(LC_ALL, "de_DE.UTF-8");
        dsc::CertificateRecord record;
        record.cn = "Asha Verma";
        record.issuer = "Test CA %1";
        record.valid_from = utc(2025, 3, 5, 23);
        record.valid_to = utc(2028, 12, 31);
        QCOMPARE(dsc::app::cert_text(record),
                 QStringLiteral("Name: Asha Verma\nIssued by: Test CA %1\n"
                                "Valid: 05-Mar-2025  to  31-Dec-2028"));
        QCOMPARE(dsc::app::cert_text(std::nullopt), QStringLiteral("-"));

        const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        for (unsigned m = 1; m <= 12; ++m) {
            QCOMPARE(*dsc::app::cert_date(utc(2026, m, 9)),
                     QStringLiteral("09-%1-2026").arg(QLatin1String(months[m - 1])));
        }

        // A date the format cannot show: both dates in plain text.
        record.valid_to = utc(10000, 1, 1);
        QCOMPARE(dsc::app::cert_text(record),
                 QStringLiteral("Name: Asha Verma\nIssued by: Test CA %1\n"
                                "Valid: 2025-03-05 23:00:00 UTC  to  10000-01-01 00:00:00 UTC"));
        std::setlocale(LC_ALL, "C");
        QLocale::setDefault(QLocale::c());
    }

    // Validity is inclusive at both ends: a certificate is expired only after its notAfter
    // second, not yet valid only before its notBefore second.
    void validity_note_data() {
        QTest::addColumn<qint64>("now");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("choice");
        const QString entry =
            QStringLiteral("Asha Verma - issued by Inkvale Test CA - 20-Dec-2026 to 14-Dec-2027");
        auto at = [](dsc::UtcTime t) { return static_cast<qint64>(t.time_since_epoch().count()); };
        QTest::newRow("before") << at(utc(2026, 12, 19, 23)) << "(valid from 20-Dec-2026)"
                                << entry + " (valid from 20-Dec-2026)";
        QTest::newRow("first second") << at(utc(2026, 12, 20)) << "" << entry;
        QTest::newRow("last second") << at(utc(2027, 12, 14, 12)) << "" << entry;
        QTest::newRow("after") << at(utc(2027, 12, 14, 12) + seconds{1})
                               << "(expired on 14-Dec-2027)" << entry + " (expired on 14-Dec-2027)";
    }

    void validity_note() {
        QFETCH(qint64, now);
        QFETCH(QString, note);
        QFETCH(QString, choice);
        dsc::CertificateRecord record;
        record.cn = "Asha Verma";
        record.issuer = "Inkvale Test CA";
        record.valid_from = utc(2026, 12, 20);
        record.valid_to = utc(2027, 12, 14, 12);
        const dsc::UtcTime at{seconds{now}};
        QCOMPARE(dsc::app::cert_validity_note(record, at).value_or(QString()), note);
        QCOMPARE(dsc::app::cert_choice_text(record, at), choice);
        if (!note.isEmpty()) {
            const auto question = dsc::app::invalid_cert_question(record, at);
            QVERIFY(question.text.contains(QStringLiteral("as invalid")));
            QVERIFY(question.text.endsWith(QStringLiteral("Sign anyway?")));
        }
    }

    void paths_round_trip() {
        const QString text = QStringLiteral("/tmp/Rechnung März ✓.pdf");
        QCOMPARE(dsc::app::path_text(dsc::app::to_path(text)), text);
    }
};

QTEST_GUILESS_MAIN(ControllerTextTest)
#include "tst_controller_text.moc"
