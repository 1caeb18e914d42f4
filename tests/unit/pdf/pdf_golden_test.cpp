// Whole signed files compared byte for byte with checked-in expected files, so that any change
// in the bytes the signer writes is seen. The signer reads no clock and no random source; here
// the moment, the new /ID, the time zone and the key are fixed, and RSA PKCS #1 v1.5 signatures
// are deterministic, so one input always gives one output.
//
// A deliberate change of the writer's bytes: check the new output by eye, then regenerate with
//     INKVALE_UPDATE_GOLDEN=1 ctest --test-dir build -R pdf_signer_test
// which rewrites tests/data/golden/*.signed.pdf (and writes an input that is missing), and
// commit the new files with the change that explains them. (The rows run in order: the last
// signs the first one's output again, so do not shuffle an update run.)
#include "pdf_test_support.h"
#include "signing/pdf_date.h"
#include "zone_guard.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <optional>

using namespace pdftest;
using dsc::pdf::SignatureItems;

namespace {

const std::filesystem::path golden_dir = INKVALE_GOLDEN_DIR;

bool updating() {
    const char* v = std::getenv("INKVALE_UPDATE_GOLDEN");
    return v != nullptr && std::string(v) == "1";
}

Bytes read_bytes(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!f.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

template <auto Fn> struct Del {
    template <typename T> void operator()(T* p) const { Fn(p); }
};

// The checked-in key and certificate (made once with the openssl command line).
class FixedKeyCallback : public dsc::pdf::SigningCallback {
public:
    FixedKeyCallback() : cert_(read_bytes(golden_dir / "signer-cert.der")) {
        std::unique_ptr<BIO, Del<BIO_free>> bio(
            BIO_new_file((golden_dir / "signer-key.pem").string().c_str(), "r"));
        key_.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!key_) {
            throw std::runtime_error("cannot read signer-key.pem");
        }
    }
    std::pair<std::optional<Bytes>, Bytes> certificate() override { return {Bytes{0x01}, cert_}; }
    Bytes sign(const std::optional<Bytes>& /*keyid*/, const Bytes& data,
               const std::string& mech) override {
        std::unique_ptr<EVP_MD_CTX, Del<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
        size_t len = 0;
        if (!ctx ||
            EVP_DigestSignInit(ctx.get(), nullptr, EVP_get_digestbyname(mech.c_str()), nullptr,
                               key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
            throw std::runtime_error("EVP_DigestSign");
        }
        Bytes sig(len);
        if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) {
            throw std::runtime_error("EVP_DigestSign");
        }
        sig.resize(len);
        return sig;
    }

private:
    Bytes cert_;
    std::unique_ptr<EVP_PKEY, Del<EVP_PKEY_free>> key_;
};

// India's offset without tzdata, so the dates read the same on every machine.
class FixedTimeZone : public testsupport::ZoneGuard {
public:
    FixedTimeZone() : ZoneGuard("IST-5:30") {}
};

// 2026-01-15 05:00:00 UTC, 10:30 in India.
const auto moment = std::chrono::system_clock::time_point(std::chrono::seconds(1768453200));
const std::string document_id = "golden-doc-id-01";

// The items the manager would build at `moment` (its date and stamp-text functions).
SignatureItems items_at_moment(bool visible, const std::string& reason) {
    SignatureItems items;
    items.reason = reason;
    items.location = "Pune";
    items.contact = "accounts@example.in";
    items.signingdate = dsc::_pdf_date(moment);
    items.visible = visible;
    items.signature_text = dsc::default_stamp_text("Inkvale Golden Test Signer", moment, reason);
    return items;
}

struct GoldenCase {
    const char* name;                  // expected output: <name>.signed.pdf
    const char* input;                 // a file in the golden folder
    std::function<Bytes()> make_input; // how `input` was made (update mode, when it is missing)
    std::function<SignatureItems()> items;
    int signatures; // pdfsig's count in the output
};

void PrintTo(const GoldenCase& c, std::ostream* os) {
    *os << c.name;
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, SignedFileMatchesExpectedBytes) {
    const GoldenCase& c = GetParam();
    const auto input_path = golden_dir / c.input;
    if (updating() && !std::filesystem::exists(input_path) && c.make_input) {
        write_bytes(input_path, c.make_input());
    }
    const Bytes input = read_bytes(input_path);

    FixedTimeZone tz;
    FixedKeyCallback cb;
    const Bytes out = concat(input, dsc::pdf::sign_update(input, c.items(), document_id, cb));
    expect_valid_signed(input, out, c.signatures);

    const auto expected_path = golden_dir / (std::string(c.name) + ".signed.pdf");
    if (updating()) {
        write_bytes(expected_path, out);
        return;
    }
    const Bytes expected = read_bytes(expected_path);
    if (out != expected) {
        const auto actual = temp_file(std::string(c.name) + ".actual.pdf", out);
        FAIL() << "the signed bytes differ from " << expected_path << " (got " << out.size()
               << " bytes, expected " << expected.size() << "); the output is in " << actual
               << ". If the change is meant, regenerate with INKVALE_UPDATE_GOLDEN=1 (see the "
                  "top of this file).";
    }
}

INSTANTIATE_TEST_SUITE_P(
    PdfSign, Golden,
    ::testing::Values(
        // Classic cross-reference table, visible stamp in the default place.
        GoldenCase{"table-visible", "table.pdf", [] { return make_pdf({}); },
                   [] { return items_at_moment(true, "Approved"); }, 1},
        // No /ID yet (the new one is both elements), no stamp, a reason that needs UTF-16.
        GoldenCase{
            "no-id-invisible", "no-id.pdf",
            [] {
                PdfLayout l;
                l.with_id = false;
                return make_pdf(l);
            },
            [] { return items_at_moment(false, "Payment of \xE2\x82\xB9 1,00,000 received"); }, 1},
        // Object streams and an xref stream (as qpdf writes them), page turned by 90 degrees.
        GoldenCase{"xref-stream-rotated", "xref-stream-rotated.pdf",
                   [] {
                       PdfLayout l;
                       l.tree_extra = "/Rotate 90";
                       return qpdf_transform(make_pdf(l), "--object-streams=generate");
                   },
                   [] { return items_at_moment(true, "Checked"); }, 1},
        // A second signature over the first golden output: the stamp moves out of the way.
        GoldenCase{"table-visible-twice", "table-visible.signed.pdf", nullptr,
                   [] { return items_at_moment(true, "Second approval"); }, 2}),
    [](const auto& row) {
        std::string n = row.param.name;
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

} // namespace
