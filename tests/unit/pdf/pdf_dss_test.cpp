// The document security store written in the signature's own update: /DSS in the catalog with
// arrays of streams holding exactly the items given, on every kind of input, an earlier store
// kept, and the object-number limit still refused before the token is asked.
#include "pdf/pdf_reader.h"
#include "pdf_test_support.h"

#define POINTERHOLDER_TRANSITION 4
#include <functional>
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

using namespace pdftest;
using dsc::pdf::SecurityStore;

namespace {

std::string text(const Bytes& b) {
    return {b.begin(), b.end()};
}

Bytes item(const std::string& s) {
    return {s.begin(), s.end()};
}

// Bytes that would end a stream read by keyword rather than by /Length.
SecurityStore store() {
    SecurityStore s;
    s.certs = {item("cert one\nendstream\nendobj"), item(std::string("cert\0two", 8))};
    s.ocsps = {item("ocsp answer")};
    s.crls = {item("revocation list")};
    return s;
}

std::vector<std::string> stream_items(QPDFObjectHandle array) {
    std::vector<std::string> out;
    for (auto& entry : array.getArrayAsVector()) {
        EXPECT_TRUE(entry.isIndirect() && entry.isStream());
        const auto data = entry.getRawStreamData();
        out.emplace_back(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    }
    return out;
}

std::vector<std::string> texts(const std::vector<Bytes>& items) {
    std::vector<std::string> out;
    for (const Bytes& b : items) {
        out.push_back(text(b));
    }
    return out;
}

struct DssCase {
    std::string name;
    std::function<Bytes()> make;
    int earlier_signatures = 0;
};

class Dss : public ::testing::TestWithParam<DssCase> {};

TEST_P(Dss, HoldsTheItemsAndTheSignatureStillVerifies) {
    const Bytes in = GetParam().make();
    dsc::pdf::SignatureItems items = default_items();
    items.security_store = store();
    const Bytes out = sign_once(in, items);
    expect_valid_signed(in, out, GetParam().earlier_signatures + 1);

    QPDF q;
    const std::string data = text(out);
    q.processMemoryFile("signed", data.data(), data.size());
    auto dss = q.getRoot().getKey("/DSS");
    ASSERT_TRUE(dss.isDictionary() && dss.isIndirect());
    EXPECT_EQ(stream_items(dss.getKey("/Certs")), texts(store().certs));
    EXPECT_EQ(stream_items(dss.getKey("/OCSPs")), texts(store().ocsps));
    EXPECT_EQ(stream_items(dss.getKey("/CRLs")), texts(store().crls));
    // The form and its signature are as without the store.
    auto form = q.getRoot().getKey("/AcroForm");
    EXPECT_EQ(form.getKey("/SigFlags").getIntValue(), 3);
    auto fields = form.getKey("/Fields");
    EXPECT_EQ(fields.getArrayItem(fields.getArrayNItems() - 1).getKey("/FT").getName(), "/Sig");
}

PdfLayout layout(const std::function<void(PdfLayout&)>& f) {
    PdfLayout l;
    f(l);
    return l;
}

INSTANTIATE_TEST_SUITE_P(
    Pdf, Dss,
    ::testing::Values(
        DssCase{"ClassicTable", [] { return make_pdf({}); }},
        DssCase{"XrefStream",
                [] { return qpdf_transform(make_pdf({}), "--object-streams=generate"); }},
        DssCase{"Linearized", [] { return qpdf_transform(make_pdf({}), "--linearize"); }},
        DssCase{"IndirectForm",
                [] {
                    return make_pdf(layout([](PdfLayout& l) {
                        l.extra = {"<< /Fields 6 0 R >>", "[]"};
                        l.catalog_extra = "/AcroForm 5 0 R";
                    }));
                }},
        DssCase{"AlreadySigned", [] { return sign_once(make_pdf({})); }, 1},
        // A protected invoice: the store's streams are encrypted as the document's own are.
        DssCase{"Aes256Protected",
                [] { return qpdf_transform(make_pdf({}), "--encrypt '' owner 256 --modify=form --"); }},
        DssCase{"Rc4Protected",
                [] {
                    return qpdf_transform(make_pdf({}),
                                          "--allow-weak-crypto --encrypt '' owner 128 --");
                }}),
    [](const auto& row) { return row.param.name; });

// A second signature's store keeps the first one's items ahead of its own, and the entries it
// does not know.
TEST(DssKept, AnEarlierStoreKeepsWhatItHolds) {
    const Bytes in = make_pdf(layout([](PdfLayout& l) {
        l.extra = {stream_body("", "earlier cert"), "<< /Certs [5 0 R] /VRI << >> >>"};
        l.catalog_extra = "/DSS 6 0 R";
    }));
    dsc::pdf::SignatureItems items = default_items();
    items.security_store = store();
    const Bytes out = sign_once(in, items);
    expect_valid_signed(in, out, 1);
    QPDF q;
    const std::string data = text(out);
    q.processMemoryFile("signed", data.data(), data.size());
    auto dss = q.getRoot().getKey("/DSS");
    std::vector<std::string> certs = texts(store().certs);
    certs.insert(certs.begin(), "earlier cert");
    EXPECT_EQ(stream_items(dss.getKey("/Certs")), certs);
    EXPECT_TRUE(dss.getKey("/VRI").isDictionary());
    EXPECT_EQ(stream_items(dss.getKey("/OCSPs")), texts(store().ocsps));
}

// The store's dictionary takes a number too: one number short of the limit is refused when a
// store is written, before the token is asked.
TEST(DssKept, TheStoreTakesANumberBeforeTheTokenIsAsked) {
    const Bytes in = with_object_number(make_pdf({}), 8388604);
    dsc::pdf::SignatureItems items = default_items();
    items.security_store = store();
    CountingCallback cb;
    try {
        dsc::pdf::sign_update(in, items, test_document_id, cb);
        ADD_FAILURE() << "signed";
    } catch (const dsc::pdf::PdfError& e) {
        EXPECT_STREQ(e.what(), dsc::pdf::msg_numbers_full);
    }
    EXPECT_EQ(cb.sign_calls, 0);
}

} // namespace
