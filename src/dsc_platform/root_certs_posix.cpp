// The system's CA bundle: the PEM file the distribution keeps its trusted roots in.
#include "dsc_platform/platform.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace dsc::platform {

namespace {

// Debian and Ubuntu, Fedora and RHEL, openSUSE, Alpine share the first.
constexpr const char* kBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
};

// The six-bit value of a base64 character, 0 to 63, or -1 for one outside the alphabet, '='
// included.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Never fails: characters outside the alphabet are skipped, and fewer than 8 bits left at the end
// are dropped, so "TQ==" gives the single byte 77.
std::vector<unsigned char> base64_decode(std::string_view text) {
    std::vector<unsigned char> out;
    unsigned int bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = base64_value(c);
        if (v < 0) {
            continue; // line breaks, padding
        }
        // Old bits shift out of the top harmlessly, as at most 12 are pending. "TW" is 19 and 22:
        // bits is 1238, count 12, and 1238 >> 4 gives 77, with 4 bits kept for the next byte.
        bits = (bits << 6) | static_cast<unsigned int>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<unsigned char>((bits >> count) & 0xff));
        }
    }
    return out;
}

std::vector<std::vector<unsigned char>> certificates_in(const std::string& pem) {
    static constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view end = "-----END CERTIFICATE-----";
    std::vector<std::vector<unsigned char>> out;
    size_t at = 0;
    while ((at = pem.find(begin, at)) != std::string::npos) {
        const size_t body = at + begin.size();
        const size_t stop = pem.find(end, body);
        // A block cut off before its end marker is dropped; those already decoded are kept.
        if (stop == std::string::npos) {
            break;
        }
        // The markers must stay outside the view, since their letters would decode as data.
        out.push_back(base64_decode(std::string_view(pem).substr(body, stop - body)));
        at = stop + end.size();
    }
    return out;
}

} // namespace

// The first file that yields a certificate wins; bundles are not merged. Empty when none does.
std::vector<std::vector<unsigned char>> system_root_certificates() {
    std::vector<std::string> candidates;
    // Tried before the fixed paths, which still follow if it cannot be read or holds no
    // certificate. An empty value counts as unset.
    if (const char* own = std::getenv("SSL_CERT_FILE"); own != nullptr && *own != '\0') {
        candidates.emplace_back(own);
    }
    candidates.insert(candidates.end(), std::begin(kBundles), std::end(kBundles));
    for (const std::string& path : candidates) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            continue;
        }
        std::ostringstream text;
        text << in.rdbuf();
        auto certs = certificates_in(text.str());
        if (!certs.empty()) {
            return certs;
        }
    }
    return {};
}

} // namespace dsc::platform
