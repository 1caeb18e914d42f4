#pragma once

// A token the test controls, found by discovery as a vendor's driver would be: a temporary
// folder that holds one vendor file name, a link to the fault-injecting PKCS #11 module. The
// token: slot "Alpha", PIN "1234", one certificate for "Asha Verma" (issued by the test CA,
// valid 2025-01-01 to 2035-01-01) and its key under ID "k1". Also the invoice the tests sign.
#include "dsc_config/drivers.h"
#include "fake_token.h"
#include "test_pki.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <filesystem>
#include <vector>

namespace dsc::app::test {

inline constexpr const char* kVendor = "ePass2003 (Feitian)";
inline constexpr const char* kDriverFile = "eps2003csp11v2.dll";

// The safety net of every wait for a worker: far longer than any of them takes.
inline constexpr int kWorkerTimeoutMs = 30000;

// A one-page invoice PDF written by hand, with a correct cross-reference table. Answers its
// bytes.
inline QByteArray write_invoice_pdf(const QString& path) {
    const QByteArray content = "BT /F1 18 Tf 72 760 Td (Invoice INV-001) Tj ET";
    const QList<QByteArray> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R "
        ">> >> /Contents 5 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content +
            "\nendstream"};
    QByteArray pdf = "%PDF-1.7\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        offsets.append(pdf.size());
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets) {
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size()) {
        qFatal("cannot write %s", qPrintable(path));
    }
    return pdf;
}

inline QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class TokenFixture {
public:
    TokenFixture() {
        if (!dir.isValid()) {
            qFatal("no temporary folder");
        }
        leaf = testsupport::make_leaf("Asha Verma");
        slot = fake.add_slot("Alpha");
        fake.add_certificate(slot, leaf.cert_der, testsupport::bytes("k1"), "Signing cert");
        key = fake.add_private_key(slot, leaf.key_der, testsupport::bytes("k1"), "Signing key");
        std::filesystem::create_symlink(fake.path(), driver_path());
    }

    std::filesystem::path folder() const { return dir.path().toStdString(); }
    std::filesystem::path driver_path() const { return folder() / kDriverFile; }

    // Discovery over the folder, as the program's would be over System32.
    std::vector<dsc::DriverEntry> discover() const {
        return dsc::detect_drivers({folder()}, {{kVendor, {kDriverFile}}});
    }

    QTemporaryDir dir;
    testsupport::FakeModule fake;
    testsupport::Leaf leaf;
    CK_SLOT_ID slot = 0;
    CK_OBJECT_HANDLE key = 0; // the certificate's private key
};

} // namespace dsc::app::test
