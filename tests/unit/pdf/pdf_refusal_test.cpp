// Inputs the signer must refuse with a PdfError a person understands, before the token is
// asked for anything.
#include "pdf_test_support.h"

#include <functional>
#include <gtest/gtest.h>

using namespace pdftest;

namespace {

struct RefusalCase {
    std::string name;
    std::function<Bytes()> make;
    std::string message_part;
    int page = 0;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

std::string text(const Bytes& b) {
    return {b.begin(), b.end()};
}

Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// The classic test PDF with `from` replaced by `to` (same length keeps offsets right).
Bytes edited(const std::string& from, const std::string& to) {
    std::string s = text(make_pdf({}));
    const size_t at = s.find(from);
    if (at == std::string::npos) {
        throw std::runtime_error("test input has no " + from);
    }
    s.replace(at, from.size(), to);
    return bytes(s);
}

// `in` with every `from` replaced by `to` (same length keeps offsets right).
Bytes replaced(const Bytes& in, const std::string& from, const std::string& to) {
    std::string s = text(in);
    size_t found = 0;
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size(), ++found) {
        s.replace(at, from.size(), to);
    }
    if (found == 0) {
        throw std::runtime_error("test input has no " + from);
    }
    return bytes(s);
}

// Moves the xref entry of object 3 five bytes into the middle of its object.
Bytes wrong_xref_offset() {
    std::string s = text(make_pdf({}));
    const size_t obj3 = s.find("3 0 obj");
    char from[16];
    char to[16];
    std::snprintf(from, sizeof from, "%010zu", obj3);
    std::snprintf(to, sizeof to, "%010zu", obj3 + 5);
    s.replace(s.find(from, s.rfind("\nxref")), 10, to);
    return bytes(s);
}

const std::vector<RefusalCase>& refusal_cases() {
    static const std::vector<RefusalCase> cases{
        {"ZeroBytes", [] { return Bytes{}; }, "empty"},
        {"NotAPdf", [] { return bytes("Date,Amount\n2026-01-15,1200\n"); }, "not a PDF"},
        {"BytesBeforeHeader",
         [] {
             // Some mail gateways prepend a line; MuPDF then rebuilds the cross-references and
             // an update on top no longer verifies there.
             const std::string junk = "X-Scanned: yes\r\n";
             Bytes b = make_pdf({});
             b.insert(b.begin(), junk.begin(), junk.end());
             return b;
         },
         "before its start"},
        {"CutInHalf",
         [] {
             Bytes b = make_pdf({});
             b.resize(b.size() / 2);
             return b;
         },
         "incomplete"},
        {"CutBeforeEof",
         [] {
             Bytes b = make_pdf({});
             b.resize(b.size() - 7);
             return b;
         },
         "incomplete"},
        {"LaterUpdateCutOff",
         [] {
             // What follows the first "%%EOF" is no padding but most of a signature's update.
             Bytes b = sign_once(make_pdf({}));
             b.resize(b.size() - 100);
             return b;
         },
         "incomplete"},
        {"ObjectAtOffsetZeroThatThePageUses",
         [] {
             // The page's content stream listed at offset 0: the update copies that page.
             std::string s = text(make_pdf({}));
             char entry[16];
             std::snprintf(entry, sizeof entry, "%010zu", s.find("6 0 obj"));
             s.replace(s.find(entry, s.rfind("\nxref")), 10, "0000000000");
             s.replace(s.find("/Contents 6 0 R"), 15, "/Annots 6 0 R  ");
             return bytes(s);
         },
         "damaged"},
        // Protected files that cannot be signed (those that can are in pdf_encrypted_test.cpp).
        {"OpeningPassword",
         [] { return qpdf_transform(make_pdf({}), "--encrypt user owner 256 --"); },
         "needs a password to be opened"},
        {"OpeningPasswordRc4",
         [] {
             return qpdf_transform(make_pdf({}), "--allow-weak-crypto --encrypt user owner 128 --");
         },
         "needs a password to be opened"},
        {"NoFormFillingAes256",
         [] { return qpdf_transform(make_pdf({}), "--encrypt '' owner 256 --modify=none --"); },
         "does not allow filling in form fields or signing"},
        {"NoFormsNorAnnotationsAes128",
         [] {
             return qpdf_transform(make_pdf({}),
                                   "--encrypt '' owner 128 --use-aes=y --form=n --annotate=n --");
         },
         "does not allow filling in form fields or signing"},
        {"NoAnnotatingRc4Of40Bits",
         [] {
             return qpdf_transform(make_pdf({}),
                                   "--allow-weak-crypto --encrypt '' owner 40 --annotate=n --");
         },
         "does not allow filling in form fields or signing"},
        // A security handler other than the password one (rights management, certificates).
        {"AdobeApsHandler",
         [] {
             return replaced(qpdf_transform(make_pdf({}), "--encrypt '' owner 256 --"),
                             "/Filter /Standard", "/Filter/Adobe.APS");
         },
         "security method other than a password"},
        {"UnknownCryptFilterMethod",
         [] {
             return replaced(qpdf_transform(make_pdf({}), "--encrypt '' owner 128 --use-aes=y --"),
                             "/CFM /AESV2", "/CFM /XYZV2");
         },
         "encrypted with a method Inkvale does not know"},
        {"XrefOffsetWrong", wrong_xref_offset, "damaged"},
        {"XrefKeywordBroken", [] { return edited("xref\n0 ", "xrex\n0 "); }, "damaged"},
        {"StartxrefPastEnd", [] { return edited("startxref\n", "startxref\n9"); }, "damaged"},
        {"XrefEntryGarbled", [] { return edited("00000 n\r\n", "0000x n\r\n"); }, "damaged"},
        {"PrevOutOfRange",
         [] { return edited("/Root 1 0 R", "/Root 1 0 R /Prev 99999999999999999999999"); },
         "damaged"},
        {"RootMissing", [] { return edited("/Root 1 0 R", "/Root 9 0 R"); }, "damaged"},
        {"CertifiedNoChanges",
         [] {
             PdfLayout s;
             s.extra = {"<< /Type /Sig /Filter /Adobe.PPKLite /Reference [<< /Type /SigRef "
                        "/TransformMethod /DocMDP /TransformParams << /Type /TransformParams "
                        "/P 1 /V /1.2 >> >>] >>"};
             s.catalog_extra = "/Perms << /DocMDP 5 0 R >>";
             return make_pdf(s);
         },
         "certified with no changes allowed"},
        // The largest number in use near 2^31 once made the writer's numbers wrap to negative
        // ones (a success no reader verified); past 8,388,607 MuPDF refuses the update.
        {"ObjectNumberNear2To31", [] { return with_object_number(make_pdf({}), 2147483646); },
         "object numbers"},
        {"ObjectNumbersRunOut", [] { return with_object_number(make_pdf({}), 8388605); },
         "none are left"},
        {"PageAfterLast", [] { return make_pdf({}); }, "has 1 page, so there is no page 2", 1},
        {"NegativePage", [] { return make_pdf({}); }, "no page 0", -1},
    };
    return cases;
}

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, IsAPdfErrorAndTheTokenIsNotAsked) {
    const RefusalCase& c = GetParam();
    const Bytes in = c.make();
    auto items = default_items();
    items.sigpage = c.page;
    CountingCallback cb;
    try {
        dsc::pdf::sign_update(in, items, test_document_id, cb);
        FAIL() << "no refusal";
    } catch (const dsc::pdf::PdfError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    EXPECT_EQ(cb.certificate_calls, 0);
    EXPECT_EQ(cb.sign_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Pdf, Refusal, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& row) { return row.param.name; });

} // namespace
