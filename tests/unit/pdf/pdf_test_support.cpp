#include "pdf_test_support.h"

#include "dsc_platform/platform.h"
#include "pdf/pdf_file_tail.h"
#include "pdf/pdf_xref.h"

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <qpdf/QPDFJob.hh>
#include <qpdf/QPDFLogger.hh>
#include <sstream>
#include <tuple>

#if defined(_WIN32)
#include <process.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace pdftest {

namespace {

template <auto Fn> struct Del {
    template <typename T> void operator()(T* p) const { Fn(p); }
};

void need(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("OpenSSL test setup failed: ") + what);
    }
}

TestIdentity make_identity(const char* cn) {
    std::unique_ptr<EVP_PKEY, Del<EVP_PKEY_free>> key(EVP_RSA_gen(2048));
    need(key != nullptr, "EVP_RSA_gen");
    std::unique_ptr<X509, Del<X509_free>> cert(X509_new());
    need(cert != nullptr, "X509_new");
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    need(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");

    TestIdentity id;
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    need(len > 0, "i2d_X509");
    id.cert_der.assign(der, der + len);
    OPENSSL_free(der);
    der = nullptr;
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, Del<PKCS8_PRIV_KEY_INFO_free>> p8(
        EVP_PKEY2PKCS8(key.get()));
    len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
    need(len > 0, "i2d_PKCS8");
    id.key_der.assign(der, der + len);
    OPENSSL_free(der);
    return id;
}

Bytes rsa_sign(const Bytes& key_der, const Bytes& data, const std::string& mech) {
    const unsigned char* p = key_der.data();
    std::unique_ptr<EVP_PKEY, Del<EVP_PKEY_free>> key(
        d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der.size())));
    need(key != nullptr, "d2i_AutoPrivateKey");
    std::unique_ptr<EVP_MD_CTX, Del<EVP_MD_CTX_free>> ctx(EVP_MD_CTX_new());
    need(EVP_DigestSignInit(ctx.get(), nullptr, EVP_get_digestbyname(mech.c_str()), nullptr,
                            key.get()) == 1,
         "EVP_DigestSignInit");
    size_t len = 0;
    need(EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) == 1, "size");
    Bytes sig(len);
    need(EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) == 1, "sign");
    sig.resize(len);
    return sig;
}

} // namespace

const TestIdentity& identity() {
    static const TestIdentity id = make_identity("Inkvale PDF Test Signer");
    return id;
}

const TestIdentity& other_identity() {
    static const TestIdentity id = make_identity("Someone Else");
    return id;
}

std::pair<std::optional<Bytes>, Bytes> CountingCallback::certificate() {
    ++certificate_calls;
    return {Bytes{0x01}, identity().cert_der};
}

Bytes CountingCallback::sign(const std::optional<Bytes>& keyid, const Bytes& data,
                             const std::string& mech) {
    ++sign_calls;
    last_mech = mech;
    last_data = data;
    EXPECT_TRUE(keyid.has_value() && *keyid == Bytes{0x01});
    if (throw_on_sign) {
        throw TokenUnplugged();
    }
    if (empty_signature) {
        return {};
    }
    return rsa_sign(wrong_key ? other_identity().key_der : identity().key_der, data, mech);
}

std::string stream_body(const std::string& dict_entries, const std::string& data) {
    return "<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
           data + "\nendstream";
}

OpenedPdf::OpenedPdf(const Bytes& pdf) : data(text_of(pdf)) {
    q.setSuppressWarnings(true);
    q.processMemoryFile("signed", data.data(), data.size());
}

QPDFObjectHandle OpenedPdf::annots(size_t page) {
    QPDFObjectHandle p = q.getAllPages().at(page);
    return p.getKey("/Annots");
}

Bytes make_pdf(const PdfLayout& layout) {
    std::vector<std::string> bodies;
    const int first_page = 5 + static_cast<int>(layout.extra.size());
    std::string kids;
    for (int i = 0; i < layout.pages; ++i) {
        kids += std::to_string(first_page + 2 * i) + " 0 R ";
    }
    bodies.push_back("<< /Type /Catalog /Pages 2 0 R " + layout.catalog_extra + " >>");
    bodies.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(layout.pages) +
                     " /MediaBox " + layout.media_box + " " + layout.tree_extra + " >>");
    bodies.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    bodies.push_back("<< /Producer (Inkvale tests) /Title (Invoice 42) >>");
    for (const auto& e : layout.extra) {
        bodies.push_back(e);
    }
    for (int i = 0; i < layout.pages; ++i) {
        const int content = first_page + 2 * i + 1;
        bodies.push_back("<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(content) +
                         " 0 R /Resources << /Font << /F1 3 0 R >> >> " +
                         (i == 0 ? layout.page_extra : layout.later_pages_extra) + " >>");
        bodies.push_back(stream_body("", "BT /F1 24 Tf 72 700 Td (Invoice 42, page " +
                                             std::to_string(i + 1) + ") Tj ET"));
    }
    std::string out = "%PDF-" + layout.version + "\n%\xe2\xe3\xcf\xd3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < bodies.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f\r\n";
    for (size_t off : offsets) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", off);
        out += entry;
    }
    out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R /Info 4 0 R";
    if (layout.with_id) {
        out += " /ID [<0123456789ABCDEF0123456789ABCDEF> <0123456789ABCDEF0123456789ABCDEF>]";
    }
    out += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF";
    if (layout.final_eol) {
        out += "\n";
    }
    return Bytes(out.begin(), out.end());
}

Bytes with_object_number(const Bytes& pdf, long long num) {
    std::string s(pdf.begin(), pdf.end());
    const size_t at = s.rfind("startxref");
    const std::string prev = std::to_string(std::stoll(s.substr(at + 9)));
    const size_t obj = s.size();
    s += std::to_string(num) + " 0 obj\n<< /Note (high number) >>\nendobj\n";
    const size_t xref = s.size();
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n\r\n", obj);
    s += "xref\n" + std::to_string(num) + " 1\n" + entry + "trailer\n<< /Size " +
         std::to_string(num + 1) + " /Root 1 0 R /Info 4 0 R /Prev " + prev +
         " /ID [<0123456789ABCDEF0123456789ABCDEF> <0123456789ABCDEF0123456789ABCDEF>]"
         " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
    return Bytes(s.begin(), s.end());
}

int process_id() {
#if defined(_WIN32)
    return ::_getpid();
#else
    return static_cast<int>(::getpid());
#endif
}

namespace {

std::filesystem::path temp_dir() {
    static const auto dir =
        std::filesystem::temp_directory_path() / ("inkvale-pdf-" + std::to_string(process_id()));
    return dir;
}

// Removes the files the tests handed to the tools, unless a test failed: then they stay for a
// look, and their folder is named.
class TempFiles : public ::testing::Environment {
public:
    void TearDown() override {
        if (::testing::UnitTest::GetInstance()->Passed()) {
            std::error_code ec;
            std::filesystem::remove_all(temp_dir(), ec);
        } else {
            std::cerr << "PDF test files kept in " << temp_dir() << "\n";
        }
    }
};

[[maybe_unused]] auto* const temp_files = ::testing::AddGlobalTestEnvironment(new TempFiles);

} // namespace

std::filesystem::path temp_file(const std::string& name, const Bytes& content) {
    static std::atomic<int> counter{0};
    std::filesystem::create_directories(temp_dir());
    auto path = temp_dir() / (std::to_string(counter++) + "-" + name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    return path;
}

#if !defined(_WIN32)
RunResult run(const std::string& command) {
    RunResult r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        r.output.append(buf, n);
    }
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

int GreyPage::dark(int x, int y, int w, int h) const {
    int n = 0;
    for (int row = height - (y + h); row < height - y; ++row) {
        for (int col = x; col < x + w; ++col) {
            if (row >= 0 && row < height && col >= 0 && col < width &&
                pixels[static_cast<size_t>(row) * static_cast<size_t>(width) +
                       static_cast<size_t>(col)] < 128) {
                ++n;
            }
        }
    }
    return n;
}

GreyPage render_page(const Bytes& pdf, Renderer renderer, int page_number) {
    const auto file = temp_file("render.pdf", pdf).string();
    const std::string pgm = file + ".pgm";
    const std::string n = std::to_string(page_number);
    const auto r = renderer == Renderer::poppler
                       ? run("pdftoppm -gray -r 72 -f " + n + " -l " + n + " -singlefile '" + file +
                             "' '" + file + "'")
                       : run("mutool draw -q -F pgm -r 72 -o '" + pgm + "' '" + file + "' " + n);
    EXPECT_EQ(r.status, 0) << r.output;
    std::ifstream in(pgm, std::ios::binary);
    std::string magic;
    int maxval = 0;
    GreyPage page;
    in >> magic >> page.width >> page.height >> maxval;
    in.get();
    EXPECT_EQ(magic, "P5") << r.output;
    if (magic != "P5" || page.width <= 0 || page.height <= 0) {
        return {};
    }
    page.pixels.resize(static_cast<size_t>(page.width) * static_cast<size_t>(page.height));
    in.read(reinterpret_cast<char*>(page.pixels.data()),
            static_cast<std::streamsize>(page.pixels.size()));
    EXPECT_TRUE(in) << "the rendering is cut short";
    return page;
}

std::string first_page_text(const Bytes& pdf) {
    const auto file = temp_file("text.pdf", pdf);
    const auto r = run("pdftotext -f 1 -l 1 -enc UTF-8 '" + file.string() + "' -");
    EXPECT_EQ(r.status, 0) << r.output;
    std::string text = r.output;
    for (const char* mark : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E"}) {
        for (size_t at = 0; (at = text.find(mark, at)) != std::string::npos;) {
            text.erase(at, std::string(mark).size());
        }
    }
    return text;
}
#endif

namespace {

// qpdf takes file names in UTF-8 on every system.
std::string utf8(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

// The words of a qpdf command line as a shell splits them (single quotes only).
std::vector<std::string> split_words(const std::string& args) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (const char c : args) {
        if (c == '\'') {
            quoted = !quoted;
            in_word = true;
        } else if (c == ' ' && !quoted) {
            if (in_word) {
                words.push_back(word);
            }
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) {
        words.push_back(word);
    }
    return words;
}

} // namespace

// qpdf's own command-line handling, in this process: the same on every system, and no qpdf
// program is needed where the tests run (wine has none).
namespace {

// What the reader learns from a file's cross-references, from either source, as text.
struct XrefFindings {
    std::vector<std::tuple<long long, long long, long long>> in_use; // num, gen, offset
    long long highest = 0;
    std::map<int, size_t> streams;

    [[nodiscard]] std::string text() {
        std::sort(in_use.begin(), in_use.end());
        std::string t = std::to_string(in_use.size()) + " entries in use:";
        for (const auto& [num, gen, off] : in_use) {
            t += " " + std::to_string(num) + "/" + std::to_string(gen) + "@" + std::to_string(off);
        }
        t += "; highest " + std::to_string(highest) + "; object streams:";
        for (const auto& [num, count] : streams) {
            t += " " + std::to_string(num) + "x" + std::to_string(count);
        }
        return t;
    }
};

} // namespace

std::pair<std::string, std::string> xref_findings(const Bytes& pdf) {
    const std::string whole = text_of(pdf);
    const dsc::pdf::FileTail tail = dsc::pdf::read_file_tail(whole);
    const std::string document(tail.document);

    XrefFindings walked;
    const dsc::pdf::CrossReferences x = dsc::pdf::read_cross_references(
        document, tail.prev, [&](long long num, long long gen, long long offset) {
            walked.in_use.emplace_back(num, gen, offset);
        });
    walked.highest = x.highest_object;
    for (const auto& [num, stream] : x.object_streams) {
        walked.streams[num] = stream.objects;
    }

    QPDF q;
    q.setSuppressWarnings(true);
    q.setAttemptRecovery(false);
    q.processMemoryFile("in", document.data(), document.size());
    for (const auto& w : q.getWarnings()) {
        EXPECT_EQ(w.getMessageDetail().rfind("reported number of objects", 0), 0U) << w.what();
    }
    XrefFindings table;
    for (const auto& [og, entry] : q.getXRefTable()) {
        if (entry.getType() == 1) {
            table.in_use.emplace_back(og.getObj(), og.getGen(), entry.getOffset());
        } else if (entry.getType() == 2) {
            ++table.streams[entry.getObjStreamNumber()];
        }
        table.highest = std::max<long long>(table.highest, og.getObj());
    }
    return {walked.text(), table.text()};
}

Bytes qpdf_transform(const Bytes& in, const std::string& args) {
    // RC4 for qpdf's --encrypt, as for the signer.
    dsc::platform::use_program_crypto_modules();
    const auto src = temp_file("in.pdf", in);
    const auto dst = std::filesystem::path(src.string() + ".out.pdf");
    std::vector<std::string> words{"qpdf"};
    for (auto& w : split_words(args)) {
        words.push_back(std::move(w));
    }
    words.push_back(utf8(src));
    words.push_back(utf8(dst));
    std::vector<const char*> argv;
    for (const auto& w : words) {
        argv.push_back(w.c_str());
    }
    argv.push_back(nullptr);
    std::ostringstream messages;
    auto logger = QPDFLogger::create();
    logger->setOutputStreams(&messages, &messages);
    QPDFJob job;
    job.setMessagePrefix("qpdf");
    job.setLogger(logger);
    job.initializeFromArgv(argv.data());
    job.run();
    // qpdf answers 3 for success with warnings; the inputs we make must not warn.
    if (job.getExitCode() != 0) {
        throw std::runtime_error("qpdf " + args + " failed: " + messages.str());
    }
    std::ifstream f(dst, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string s = ss.str();
    return Bytes(s.begin(), s.end());
}

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

dsc::pdf::SignatureItems default_items() {
    dsc::pdf::SignatureItems items;
    items.reason = "Approved";
    items.location = "India";
    items.signingdate = "D:20260115103000+05'30'";
    items.visible = true;
    items.signature_text = "Digitally signed by Inkvale PDF Test Signer\nDate: 2026-01-15 "
                           "10:30:00\nReason: Approved";
    return items;
}

Bytes sign_once(const Bytes& in, const dsc::pdf::SignatureItems& items) {
    CountingCallback cb;
    const Bytes update = dsc::pdf::sign_update(in, items, test_document_id, cb);
    EXPECT_EQ(cb.certificate_calls, 1);
    EXPECT_EQ(cb.sign_calls, 1);
    EXPECT_EQ(cb.last_mech, "sha256");
    return concat(in, update);
}

#if defined(_WIN32)

namespace {

void write_bytes(const std::filesystem::path& path, const Bytes& content) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + utf8(path));
    }
}

// The running test's name, fit for a file name.
std::string test_file_stem() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name()
                                       : std::string("outside-a-test");
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') {
            c = '_';
        }
    }
    return name;
}

} // namespace

void expect_valid_signed(const Bytes& input, const Bytes& output, int signatures) {
    ASSERT_GT(output.size(), input.size());
    EXPECT_TRUE(std::equal(input.begin(), input.end(), output.begin()))
        << "the input is not a prefix of the output";
    const char* dir = std::getenv(kSignedPdfDirVariable);
    ASSERT_TRUE(dir != nullptr && *dir != '\0')
        << kSignedPdfDirVariable << " is not set: the signed file cannot be checked";
    static std::atomic<int> counter{0};
    const std::filesystem::path folder = std::filesystem::u8path(dir);
    std::filesystem::create_directories(folder);
    const std::string stem = std::to_string(process_id()) + "-" + std::to_string(counter++) + "-" +
                             test_file_stem() + ".s" + std::to_string(signatures);
    write_bytes(folder / (stem + ".input.pdf"), input);
    write_bytes(folder / (stem + ".output.pdf"), output);
}

#else

namespace {

// The WARNING lines of qpdf's output, each without the "WARNING: <file>" that starts it.
std::vector<std::string> qpdf_warnings(const std::string& output, const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(path);
        if (line.rfind("WARNING", 0) == 0 && at != std::string::npos) {
            lines.push_back(line.substr(at + path.size()));
        }
    }
    return lines;
}

} // namespace

void expect_valid_signed(const Bytes& input, const Bytes& output, int signatures) {
    ASSERT_GT(output.size(), input.size());
    EXPECT_TRUE(std::equal(input.begin(), input.end(), output.begin()))
        << "the input is not a prefix of the output";
    const auto path = temp_file("signed.pdf", output).string();

    // qpdf --check reads every object. A file that lists objects it never wrote warns about
    // them before signing already; the update may add no warning of its own.
    const auto check = run("qpdf --check '" + path + "'");
    const auto input_check = run("qpdf --check '" + temp_file("input.pdf", input).string() + "'");
    const auto output_warnings = qpdf_warnings(check.output, path);
    EXPECT_TRUE(check.status == 0 || (check.status == 3 && !output_warnings.empty()))
        << check.output;
    for (const auto& w : output_warnings) {
        EXPECT_TRUE(input_check.output.find(w) != std::string::npos)
            << "signing added the qpdf warning: " << w << "\n"
            << check.output;
    }

    // -nocert: the test certificate is self-signed; what matters is the signature itself.
    const auto sig = run("pdfsig -nocert '" + path + "'");
    EXPECT_EQ(sig.status, 0) << sig.output;
    const std::string newest = "Signature #" + std::to_string(signatures) + ":";
    const size_t at = sig.output.find(newest);
    ASSERT_NE(at, std::string::npos) << sig.output;
    EXPECT_EQ(sig.output.find("Signature #" + std::to_string(signatures + 1)), std::string::npos)
        << sig.output;
    const std::string last = sig.output.substr(at);
    EXPECT_NE(last.find("Signature Validation: Signature is Valid."), std::string::npos)
        << sig.output;
    EXPECT_NE(last.find("Total document signed"), std::string::npos) << sig.output;
    // Earlier signatures stay valid (they cover their own revision only).
    size_t valid = 0;
    for (size_t p = 0; (p = sig.output.find("Signature is Valid.", p)) != std::string::npos; ++p) {
        ++valid;
    }
    EXPECT_EQ(valid, static_cast<size_t>(signatures)) << sig.output;

    // mutool prints one block per signature; a bad one says "Digest error", the newest one
    // covers the whole file.
    const auto mu = run("mutool sign -v '" + path + "'");
    EXPECT_EQ(mu.status, 0) << mu.output;
    size_t blocks = 0;
    for (size_t p = 0; (p = mu.output.find("Verifying signature", p)) != std::string::npos; ++p) {
        ++blocks;
    }
    EXPECT_EQ(blocks, static_cast<size_t>(signatures)) << mu.output;
    EXPECT_EQ(mu.output.find("Digest error"), std::string::npos) << mu.output;
    EXPECT_NE(mu.output.find("The document is unchanged since signing."), std::string::npos)
        << mu.output;
}

#endif

std::string openssl_verified_algorithm(const Bytes& signed_pdf) {
    const std::string text(signed_pdf.begin(), signed_pdf.end());
    const size_t at = text.rfind("/ByteRange");
    long long range[4] = {0, 0, 0, 0};
    if (at == std::string::npos ||
        std::sscanf(text.c_str() + at, "/ByteRange [%lld %lld %lld %lld]", &range[0], &range[1],
                    &range[2], &range[3]) != 4 ||
        range[2] + range[3] > static_cast<long long>(text.size())) {
        ADD_FAILURE() << "no /ByteRange in the signed file";
        return "";
    }
    // /Contents <hex> lies between the two ranges; the zeros after the DER are padding.
    const std::string hex = text.substr(static_cast<size_t>(range[1]) + 1,
                                        static_cast<size_t>(range[2] - range[1]) - 2);
    Bytes der;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        der.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    std::string signed_bytes = text.substr(0, static_cast<size_t>(range[1]));
    signed_bytes += text.substr(static_cast<size_t>(range[2]), static_cast<size_t>(range[3]));

    const unsigned char* p = der.data();
    std::unique_ptr<CMS_ContentInfo, Del<CMS_ContentInfo_free>> cms(
        d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    std::unique_ptr<BIO, Del<BIO_free>> data(
        BIO_new_mem_buf(signed_bytes.data(), static_cast<int>(signed_bytes.size())));
    const bool ok = cms && data &&
                    CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr,
                               CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
    if (!ok) {
        char reason[256] = "not a CMS";
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        ERR_clear_error();
        ADD_FAILURE() << "OpenSSL does not verify the signature: " << reason;
        return "";
    }
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    X509_ALGOR* algorithm = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, nullptr, &algorithm);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
    return OBJ_nid2ln(OBJ_obj2nid(oid));
}

} // namespace pdftest
