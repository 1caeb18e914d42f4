// sign_bench --module PATH --pin PIN --in FILE --out FILE [--invisible] [--reason TEXT]
//            [--location TEXT] [--repeat N]
// sign_bench --floor --in FILE --out FILE [--repeat N]
// sign_bench --module PATH --pin PIN --batch-in DIR --batch-out DIR
// sign_bench --check FILE [--trust CERT]... [--now UNIX_SECONDS] [--online] [--repeat N]
//
// Loads the PKCS #11 module, logs in and signs through DSCManager exactly as the window does,
// long-term validation data included, printing one JSON line per signature with the phase
// times in milliseconds and the sizes, the time the gathering of that data took, the requests
// it made and what it added to the PDF (certificates, OCSP responses, revocation lists, bytes).
// Each --repeat is a signature of its own, as a first one in the window. The stamp goes where
// the window puts it by default: "First page, bottom left".
// --floor instead measures what any program must spend on the same bytes: read the file,
// SHA-256 it, write it and fsync it. On failure the DSCError message goes to stderr and the exit
// status is 1. The PIN is never printed.
// --batch-in signs every .pdf file of DIR (in name order) into --batch-out with the derived
// names, with one login and one validation cache, as a batch in the window does: an invoice that
// fails is reported and the next one goes on, while a login that ends (token pulled, session
// gone) or a revoked certificate stops the batch and the invoices after it are skipped. It prints
// one JSON line per invoice (its name, "signed", "failed" with the message or "skipped", and its
// times, the gathering's among them), then one line with the counts, invoices per second over the
// whole batch, the time outside the token per signed invoice (median and mean) next to the
// token's own, and the gathering's time for the first signed invoice and per invoice after it
// (median) with the requests of the whole batch. The exit status is 1 when any invoice was not
// signed.
// --check checks the signatures of FILE as "Check a signed PDF..." in the window does and prints
// the report as one line of JSON: against the computer's trusted roots, or only the --trust
// certificates (PEM or DER) when given, at --now (default: the clock). --online asks the issuers
// (Check online). --repeat N then prints one more line per check with its time
// ({"check_ms":...}), reading the file once.
#include "dsc_core/errors.h"
#include "dsc_core/manager.h"
#include "dsc_core/output_name.h"
#include "dsc_core/verify.h"
#include "dsc_platform/platform.h"
#include "ossl.h"
#include "signing/sign_timings.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <io.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// File names arrive as UTF-8 text (below) and become paths without passing through a narrow
// code page.
fs::path path_of(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

#if defined(_WIN32)
int open_read(const fs::path& path) {
    return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY);
}
int open_write(const fs::path& path) {
    return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                    _S_IREAD | _S_IWRITE);
}
int sync_file(int fd) {
    return ::_commit(fd);
}

// The arguments in UTF-8. Windows hands main() the ANSI code page's version of them, in which
// a name in Devanagari turns into question marks.
std::vector<std::string> arguments(int /*argc*/, char** /*argv*/) {
    int n = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    std::vector<std::string> out;
    for (int i = 0; wide != nullptr && i < n; ++i) {
        const int len =
            ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<size_t>(len > 0 ? len - 1 : 0), '\0');
        ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), len, nullptr, nullptr);
        out.push_back(std::move(text));
    }
    ::LocalFree(wide);
    return out;
}
#else
int open_read(const fs::path& path) {
    return ::open(path.c_str(), O_RDONLY);
}
int open_write(const fs::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}
int sync_file(int fd) {
    return ::fsync(fd);
}

std::vector<std::string> arguments(int argc, char** argv) {
    return {argv, argv + argc};
}
#endif

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Args {
    std::string module, pin, in, out, reason = "Approved", location = "India";
    std::string batch_in, batch_out;
    std::string check;
    std::vector<std::string> trust;
    long long now = -1;
    bool online = false;
    bool invisible = false;
    bool floor = false;
    int repeat = 1;
};

[[noreturn]] void usage() {
    std::cerr << "usage: sign_bench --module PATH --pin PIN --in FILE --out FILE [--invisible] "
                 "[--reason TEXT] [--location TEXT] [--repeat N]\n"
                 "       sign_bench --floor --in FILE --out FILE [--repeat N]\n"
                 "       sign_bench --module PATH --pin PIN --batch-in DIR --batch-out DIR\n"
                 "       sign_bench --check FILE [--trust CERT]... [--now UNIX_SECONDS] "
                 "[--online] [--repeat N]\n";
    std::exit(2);
}

Args parse(const std::vector<std::string>& argv) {
    Args a;
    const size_t argc = argv.size();
    for (size_t i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
            }
            return argv[++i];
        };
        if (k == "--module")
            a.module = value();
        else if (k == "--pin")
            a.pin = value();
        else if (k == "--in")
            a.in = value();
        else if (k == "--out")
            a.out = value();
        else if (k == "--reason")
            a.reason = value();
        else if (k == "--location")
            a.location = value();
        else if (k == "--repeat")
            a.repeat = std::max(1, std::stoi(value()));
        else if (k == "--invisible")
            a.invisible = true;
        else if (k == "--floor")
            a.floor = true;
        else if (k == "--batch-in")
            a.batch_in = value();
        else if (k == "--batch-out")
            a.batch_out = value();
        else if (k == "--check")
            a.check = value();
        else if (k == "--trust")
            a.trust.push_back(value());
        else if (k == "--now")
            a.now = std::stoll(value());
        else if (k == "--online")
            a.online = true;
        else
            usage();
    }
    if (!a.check.empty()) {
        return a;
    }
    const bool batch = !a.batch_in.empty() || !a.batch_out.empty();
    if (batch) {
        if (a.batch_in.empty() || a.batch_out.empty() || a.module.empty() || a.pin.empty() ||
            a.floor) {
            usage();
        }
        return a;
    }
    if (a.in.empty() || a.out.empty() || (!a.floor && (a.module.empty() || a.pin.empty()))) {
        usage();
    }
    return a;
}

// Read + SHA-256 + write + fsync of the input: the least any signer pays for these bytes.
int floor_run(const Args& a) {
    for (int r = 0; r < a.repeat; ++r) {
        const auto t0 = Clock::now();
        // One sized read, as a careful program reads a whole file.
        std::vector<unsigned char> data;
        const int in = open_read(path_of(a.in));
        struct stat st {};
        if (in < 0 || ::fstat(in, &st) != 0) {
            std::perror("open");
            return 1;
        }
        data.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < data.size()) {
            const ssize_t n = ::read(in, data.data() + got, data.size() - got);
            if (n <= 0) {
                std::perror("read");
                return 1;
            }
            got += static_cast<size_t>(n);
        }
        ::close(in);
        const double read_ms = ms_since(t0);
        const auto t1 = Clock::now();
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
        const double hash_ms = ms_since(t1);
        const auto t2 = Clock::now();
        const int fd = open_write(path_of(a.out));
        if (fd < 0) {
            std::perror("open");
            return 1;
        }
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n <= 0) {
                std::perror("write");
                return 1;
            }
            done += static_cast<size_t>(n);
        }
        sync_file(fd);
        ::close(fd);
        const double write_ms = ms_since(t2);
        std::printf("{\"floor\":true,\"read_ms\":%.3f,\"hash_ms\":%.3f,\"write_ms\":%.3f,"
                    "\"total_ms\":%.3f,\"bytes\":%zu}\n",
                    read_ms, hash_ms, write_ms, ms_since(t0), data.size());
    }
    return 0;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Text as a JSON string's contents.
std::string json_text(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string name_of(const fs::path& path) {
    const auto text = path.filename().u8string();
    return {text.begin(), text.end()};
}

// One login, then every invoice of the folder in turn, as the window's batch goes.
int batch_run(const Args& a) {
    std::vector<fs::path> inputs;
    for (const auto& entry : fs::directory_iterator(path_of(a.batch_in))) {
        if (entry.is_regular_file() && entry.path().extension() == ".pdf") {
            inputs.push_back(entry.path());
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "no .pdf file in the batch folder\n");
        return 1;
    }
    fs::create_directories(path_of(a.batch_out));
    dsc::DSCManager manager;
    manager.set_driver(path_of(a.module));
    const auto login_start = Clock::now();
    manager.login(a.pin);
    const double login_ms = ms_since(login_start);

    std::vector<double> outside;
    std::vector<double> token;
    std::size_t failed = 0;
    std::size_t skipped = 0;
    bool stopped = false;
    std::vector<double> gather;
    int requests = 0;
    const auto cache = dsc::new_validation_cache();
    const auto start = Clock::now();
    for (const fs::path& in : inputs) {
        const std::string name = json_text(name_of(in));
        if (stopped) {
            ++skipped;
            std::printf("{\"invoice\":\"%s\",\"outcome\":\"skipped\","
                        "\"message\":\"the batch stopped before it.\"}\n",
                        name.c_str());
            continue;
        }
        dsc::SigningOptions options;
        options.in_pdf = in;
        options.out_pdf = path_of(a.batch_out) / dsc::derived_output_name(in).filename();
        options.reason = a.reason;
        options.location = a.location;
        options.visible = !a.invisible;
        options.position = dsc::StampPosition::first_bottom_left;
        options.validation_cache = cache;
        dsc::SignTimings t;
        try {
            dsc::sign_pdf_timed(manager, options, t);
        } catch (const dsc::DSCError& e) {
            ++failed;
            std::printf("{\"invoice\":\"%s\",\"outcome\":\"failed\",\"message\":\"%s\"}\n",
                        name.c_str(), json_text(e.what()).c_str());
            // The window's batch stops where no further invoice can be signed: the login has
            // ended, the signature PIN was not given (the benchmark has no one to ask), or the
            // certificate was revoked.
            stopped = !manager.logged_in() ||
                      dynamic_cast<const dsc::SignatureCancelled*>(&e) != nullptr ||
                      dynamic_cast<const dsc::CertificateRevoked*>(&e) != nullptr;
            continue;
        }
        outside.push_back(t.total_ms - t.token_ms);
        token.push_back(t.token_ms);
        gather.push_back(t.gather_ms);
        requests += t.requests;
        std::printf("{\"invoice\":\"%s\",\"outcome\":\"signed\",\"total_ms\":%.3f,"
                    "\"token_ms\":%.3f,\"gather_ms\":%.3f,\"requests\":%d}\n",
                    name.c_str(), t.total_ms, t.token_ms, t.gather_ms, t.requests);
    }
    const double wall_s = ms_since(start) / 1000.0;
    manager.close();
    double outside_sum = 0;
    for (double v : outside) {
        outside_sum += v;
    }
    const std::vector<double> later(gather.empty() ? gather.end() : gather.begin() + 1,
                                    gather.end());
    std::printf("{\"batch\":%zu,\"signed\":%zu,\"failed\":%zu,\"skipped\":%zu,"
                "\"login_ms\":%.3f,\"seconds\":%.3f,\"invoices_per_s\":%.1f,"
                "\"outside_token_ms_median\":%.3f,\"outside_token_ms_mean\":%.3f,"
                "\"token_ms_median\":%.3f,\"gather_ms_first\":%.3f,"
                "\"gather_ms_per_invoice_median\":%.3f,\"requests\":%d}\n",
                inputs.size(), outside.size(), failed, skipped, login_ms, wall_s,
                static_cast<double>(outside.size()) / wall_s, median_of(outside),
                outside.empty() ? 0 : outside_sum / static_cast<double>(outside.size()),
                median_of(token), gather.empty() ? 0 : gather.front(), median_of(later),
                requests);
    return failed + skipped == 0 ? 0 : 1;
}

// The certificates of a PEM file (one or several) or of a DER file.
std::vector<dsc::Bytes> certificates_from(const fs::path& path) {
    const std::vector<unsigned char> bytes = dsc::platform::read_file(path);
    std::vector<dsc::Bytes> out;
    dsc::ossl::BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    while (dsc::ossl::X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        unsigned char* der = nullptr;
        const int len = i2d_X509(cert.get(), &der);
        const dsc::ossl::BytesPtr<> owner(der);
        if (len > 0) {
            out.emplace_back(der, der + len);
        }
    }
    ERR_clear_error();
    if (out.empty()) {
        out.push_back(bytes);
    }
    return out;
}

int check_run(const Args& a) {
    dsc::verify::CheckOptions options;
    options.now = a.now >= 0
                      ? dsc::UtcTime(std::chrono::seconds(a.now))
                      : std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (a.trust.empty()) {
        options.trust_anchors = dsc::verify::system_trust_anchors();
    }
    for (const std::string& t : a.trust) {
        for (auto& der : certificates_from(path_of(t))) {
            options.trust_anchors.push_back(std::move(der));
        }
    }
    std::unique_ptr<dsc::verify::Fetcher> fetcher;
    if (a.online) {
        fetcher = dsc::verify::make_http_fetcher(10, size_t{16} << 20, nullptr);
        options.online = fetcher.get();
    }
    const std::vector<unsigned char> pdf = dsc::platform::read_file(path_of(a.check));
    const dsc::verify::Report report = dsc::verify::check_pdf(pdf, options);
    std::printf("%s\n", dsc::verify::report_json(report).c_str());
    for (int r = 0; a.repeat > 1 && r < a.repeat; ++r) {
        const auto t0 = Clock::now();
        const dsc::verify::Report again = dsc::verify::check_pdf(pdf, options);
        std::printf("{\"check_ms\":%.3f,\"signatures\":%zu,\"bytes\":%zu}\n", ms_since(t0),
                    again.signatures.size(), pdf.size());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const Args a = parse(arguments(argc, argv));
    if (!a.check.empty()) {
        try {
            return check_run(a);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    if (a.floor) {
        return floor_run(a);
    }
    if (!a.batch_in.empty()) {
        try {
            return batch_run(a);
        } catch (const dsc::DSCError& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    try {
        dsc::DSCManager manager;
        manager.set_driver(path_of(a.module));
        manager.login(a.pin);
        dsc::SigningOptions options;
        options.in_pdf = path_of(a.in);
        options.out_pdf = path_of(a.out);
        options.visible = !a.invisible;
        options.position = dsc::StampPosition::first_bottom_left;
        options.reason = a.reason;
        options.location = a.location;
        for (int r = 0; r < a.repeat; ++r) {
            dsc::SignTimings t;
            dsc::SignatureReport report;
            dsc::sign_pdf_timed(manager, options, t, &report);
            std::printf("{\"read_ms\":%.3f,\"gather_ms\":%.3f,\"prepare_ms\":%.3f,"
                        "\"token_ms\":%.3f,\"write_ms\":%.3f,\"total_ms\":%.3f,"
                        "\"bytes_in\":%zu,\"bytes_out\":%zu,\"requests\":%d,"
                        "\"dss_certs\":%zu,\"dss_ocsps\":%zu,\"dss_crls\":%zu,"
                        "\"dss_bytes\":%zu,\"ltv_complete\":%s}\n",
                        t.read_ms, t.gather_ms, t.prepare_ms, t.token_ms, t.write_ms, t.total_ms,
                        t.bytes_in, t.bytes_out, t.requests, t.dss_certs, t.dss_ocsps, t.dss_crls,
                        t.dss_bytes,
                        report.validation_note.empty() && report.chain_complete ? "true" : "false");
            if (!report.validation_note.empty()) {
                std::fprintf(stderr, "%s\n", report.validation_note.c_str());
            }
            std::fflush(stdout);
        }
        manager.close();
    } catch (const dsc::DSCError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
