#pragma once

// Card 5 of the real window on the fault-injecting module, for the tests of choosing the files,
// signing and the failures: open() makes the harness and an invoice PDF in its folder (the
// window is started by each test, logged in or not), close() ends it; the card's fields, its
// Sign button and the folder's leftovers at hand.
#include "controller_harness.h"

#include <QColor>
#include <QDir>
#include <QLineEdit>
#include <QStringList>
#include <QTest>
#include <memory>

namespace dsc::app::test {

inline const QColor kGreen(dsc::app::OK_GREEN);
inline const QColor kRed(dsc::app::ERR_RED);
inline const QColor kNeutral("#555555");

class SigningWindowFixture {
protected:
    void open() {
        h = std::make_unique<ControllerHarness>();
        invoice = h->dir.filePath(QStringLiteral("INV-001.pdf"));
        invoice_bytes = write_invoice_pdf(invoice);
    }
    void close() { h.reset(); }

    std::unique_ptr<ControllerHarness> h;
    QString invoice; // a PDF in the harness's folder
    QByteArray invoice_bytes;

    QLineEdit* in_edit() { return h->child<QLineEdit>("inPathEdit"); }
    QLineEdit* out_edit() { return h->child<QLineEdit>("outPathEdit"); }
    QString file(const char* name) { return h->dir.filePath(QLatin1String(name)); }

    void click_sign() { QTest::mouseClick(h->sign_button(), Qt::LeftButton); }

    // Waits for the signature started by click_sign to report and its worker to be done.
    void wait_for_result() {
        h->settle();
        QCOMPARE_NE(h->sign_msg()->text(), QStringLiteral("Signing..."));
    }

    // Files in the folder other than the ones the test made: a temporary file left behind.
    QStringList hidden_files() {
        return QDir(h->dir.path())
            .entryList({QStringLiteral(".*.tmp")}, QDir::Files | QDir::Hidden);
    }
};

} // namespace dsc::app::test
