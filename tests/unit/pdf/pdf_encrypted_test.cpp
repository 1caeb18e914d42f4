// Protected PDFs: owner-password-only files whose permissions allow signing are signed with the
// update encrypted as the document is (RC4, AES-128, AES-256), and every reader decrypts,
// verifies and draws it. The refusals are in pdf_refusal_test.cpp.
#include "pdf/pdf_crypt.h"
#include "pdf/pdf_syntax.h"
#include "pdf_test_support.h"

#include <gtest/gtest.h>

using namespace pdftest;
using dsc::pdf::SignatureItems;

namespace {

// A one-page invoice with a filled-in text field (its own appearance) on the page, so the
// update writes again objects that hold strings of their own (the form's /DA, the field).
Bytes invoice_with_form() {
    PdfLayout s;
    s.extra = {"<< /Type /Annot /Subtype /Widget /FT /Tx /T (Customer) /V (ACME Traders) "
               "/Rect [300 700 500 720] /DA (/Helv 10 Tf 0 g) /F 4 /AP << /N 6 0 R >> >>",
               stream_body("/Type /XObject /Subtype /Form /BBox [0 0 200 20] "
                           "/Resources << /Font << /Helv 3 0 R >> >>",
                           "BT /Helv 10 Tf 2 5 Td (ACME Traders) Tj ET")};
    s.page_extra = "/Annots [5 0 R]";
    s.catalog_extra = "/AcroForm << /Fields [5 0 R] /DA (/Helv 0 Tf 0 g) >>";
    return make_pdf(s);
}

struct Protection {
    const char* name;
    std::string qpdf_args; // how qpdf protects the invoice
    std::string shown;     // what qpdf --show-encryption says of it
};

void PrintTo(const Protection& c, std::ostream* os) {
    *os << c.name;
}

class EncryptedInvoice : public ::testing::TestWithParam<Protection> {};

TEST_P(EncryptedInvoice, SignsVerifiesAndShowsTheStamp) {
    const Protection& c = GetParam();
    const Bytes in = qpdf_transform(invoice_with_form(), c.qpdf_args);
    const Bytes out = sign_once(in);
    expect_valid_signed(in, out, 1);

    // Nothing of the signature's texts or the stamp's text is in the file in the clear: the
    // strings and streams are encrypted; /Contents is a plain hex string.
    const std::string update = text_of(out).substr(in.size());
    for (const char* clear : {"Approved", "India", "Signature1", "Digitally signed", "Helv 0 Tf"}) {
        EXPECT_EQ(update.find(clear), std::string::npos) << clear << " in the clear:\n" << update;
    }
    EXPECT_NE(update.find("/Contents <3082"), std::string::npos);

    OpenedPdf signed_pdf(out);
    QPDF& q = signed_pdf.q;
    ASSERT_TRUE(q.isEncrypted());
    // The same /Encrypt, and the first /ID element the key was made with.
    OpenedPdf before(in);
    EXPECT_EQ(q.getTrailer().getKey("/Encrypt").getObjGen(),
              before.q.getTrailer().getKey("/Encrypt").getObjGen());
    EXPECT_EQ(q.getTrailer().getKey("/ID").getArrayItem(0).getStringValue(),
              before.q.getTrailer().getKey("/ID").getArrayItem(0).getStringValue());
    // Decrypted, every text reads as it was written, the form's own ones too.
    auto form = q.getRoot().getKey("/AcroForm");
    EXPECT_EQ(form.getKey("/DA").getUTF8Value(), "/Helv 0 Tf 0 g");
    auto fields = form.getKey("/Fields");
    ASSERT_EQ(fields.getArrayNItems(), 2);
    EXPECT_EQ(fields.getArrayItem(0).getKey("/V").getUTF8Value(), "ACME Traders");
    auto sig = fields.getArrayItem(1).getKey("/V");
    EXPECT_EQ(sig.getKey("/Reason").getUTF8Value(), "Approved");
    EXPECT_EQ(sig.getKey("/Location").getUTF8Value(), "India");
    EXPECT_EQ(sig.getKey("/M").getUTF8Value(), "D:20260115103000+05'30'");
    EXPECT_EQ(fields.getArrayItem(1).getKey("/T").getUTF8Value(), "Signature1");

#if !defined(_WIN32)
    const auto shown = run("qpdf --show-encryption '" + temp_file("enc.pdf", out).string() + "'");
    EXPECT_NE(shown.output.find(c.shown), std::string::npos) << shown.output;
    // Both readers draw the stamp and the field; poppler reads the stamp's text back.
    for (const Renderer r : {Renderer::poppler, Renderer::mupdf}) {
        SCOPED_TRACE(r == Renderer::poppler ? "poppler" : "MuPDF");
        const GreyPage page = render_page(out, r);
        EXPECT_GT(page.dark(40, 40, 240, 80), 500);
        EXPECT_GT(page.dark(300, 700, 200, 20), 50);
    }
    const std::string seen = first_page_text(out);
    EXPECT_NE(seen.find("Digitally signed by Inkvale PDF Test Signer"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Reason: Approved"), std::string::npos) << seen;
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Pdf, EncryptedInvoice,
    ::testing::Values(
        Protection{"Rc4Of40Bits", "--allow-weak-crypto --encrypt '' owner 40 --", "R = 2"},
        Protection{"Rc4Of40BitsNoModifying",
                   "--allow-weak-crypto --encrypt '' owner 40 --modify=n --extract=n --", "R = 2"},
        Protection{"Rc4Of128Bits", "--allow-weak-crypto --encrypt '' owner 128 --", "R = 3"},
        Protection{"Rc4Of128BitsFormsOnly",
                   "--allow-weak-crypto --encrypt '' owner 128 --modify=form --", "R = 3"},
        Protection{"Aes128", "--encrypt '' owner 128 --use-aes=y --", "AESv2"},
        Protection{"Aes128AnnotationsOnly",
                   "--encrypt '' owner 128 --use-aes=y --form=n --modify-other=n --", "AESv2"},
        Protection{"Aes256", "--encrypt '' owner 256 --", "AESv3"},
        Protection{"Aes256FormsOnlyNoPrinting",
                   "--encrypt '' owner 256 --modify=form --print=none --extract=n --", "AESv3"},
        Protection{"Aes256Revision5", "--encrypt '' owner 256 --force-R5 --", "R = 5"},
        // The last section a cross-reference stream: it and the trailer stay plain.
        Protection{"Aes256ObjectStreams", "--object-streams=generate --encrypt '' owner 256 --",
                   "AESv3"},
        Protection{"Rc4Of128BitsObjectStreams",
                   "--allow-weak-crypto --object-streams=generate --encrypt '' owner 128 --",
                   "R = 3"}),
    [](const auto& row) { return std::string(row.param.name); });

// The stamp's embedded Noto fonts are streams and objects of their own: encrypted too, and both
// readers draw them; a second signature on top keeps the first valid.
TEST(EncryptedInvoice, EmbeddedFontsAndASecondSignature) {
    const Bytes in = qpdf_transform(make_pdf({}), "--encrypt '' owner 256 --modify=form --");
    SignatureItems items = default_items();
    items.reason = "₹ 1,00,000 प्राप्त";
    items.signature_text =
        "Digitally signed by प्रिया रामनाथन\nDate: 2026-01-15 10:30:00\nReason: " + items.reason;
    items.font_folder = INKVALE_FONT_DIR;
    const Bytes once = sign_once(in, items);
    expect_valid_signed(in, once, 1);
    const Bytes twice = sign_once(once);
    expect_valid_signed(once, twice, 2);
#if !defined(_WIN32)
    const std::string seen = first_page_text(twice);
    EXPECT_NE(seen.find("Digitally signed by प्रिया रामनाथन"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Reason: ₹ 1,00,000 प्राप्त"), std::string::npos) << seen;
    for (const Renderer r : {Renderer::poppler, Renderer::mupdf}) {
        const GreyPage page = render_page(twice, r);
        EXPECT_GT(page.dark(40, 40, 240, 80), 500);
        EXPECT_GT(page.dark(286, 40, 240, 80), 500);
    }
#endif
}

// The strings of an object's text are found by PDF's own rules (escapes, octal codes, nested
// parentheses, hex strings with white space or an odd digit) and nothing else is touched:
// without encryption each becomes the hex string of its bytes.
TEST(ObjectCrypt, FindsEveryStringAndKeepsTheRest) {
    const dsc::pdf::Encryption plain{dsc::pdf::CryptMethod::none, dsc::pdf::CryptMethod::none, "",
                                     "9 0 R"};
    dsc::pdf::ObjectCrypt c(plain, 5, 0, "seed");
    EXPECT_EQ(
        c.strings_in("<< /T (a\\(b\\)\\\\c\\101\\n) /N (x (y) z) /H <41 42 4> /D << >> /Z /a#28 "
                     "[(\\\r\nq)] >>"),
        "<< /T <612862295C63410A> /N <7820287929207A> /H <414240> /D << >> /Z /a#28 "
        "[<71>] >>");
}

// RC4 against the published test vector ("Key", "Plaintext").
TEST(ObjectCrypt, Rc4KnownAnswer) {
    EXPECT_EQ(dsc::pdf::pdf_hex(dsc::pdf::rc4("Key", "Plaintext")), "<BBF316E8D940AF0AD3>");
}

} // namespace
