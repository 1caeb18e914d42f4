#pragma once

// Test certificates and keys, made directly with OpenSSL so that no code under test takes part.
// One small CA per process (RSA-2048, basicConstraints CA:TRUE) issues the leaves. Keys (RSA-2048
// by default, or EC) are generated once per process and reused (see LeafOptions::key_index),
// because generating RSA keys is the slow part. Every function throws std::runtime_error with
// OpenSSL's reason on failure.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<unsigned char>;
using UtcTime = std::chrono::sys_seconds;

// A UTC time point from its calendar parts.
UtcTime utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0);

enum class KeyUsage {
    Signing,             // digitalSignature + nonRepudiation, what a DSC carries
    KeyEnciphermentOnly, // a certificate not meant for signing
    None,                // no keyUsage extension at all
};

// The leaf's key pair.
enum class KeyType {
    Rsa2048,
    EcP256,
    EcP384,
    Ed25519, // a kind the signer cannot use
};

struct LeafOptions {
    bool with_cn = true;                     // false: the subject has no commonName
    std::optional<std::string> organization; // O
    std::optional<std::string> country;      // C, two letters
    KeyUsage key_usage = KeyUsage::Signing;
    UtcTime not_before = utc(2025, 1, 1);
    UtcTime not_after = utc(2035, 1, 1);
    // Which of the process's cached keys to use: leaves with the same index and type share a key
    // pair.
    int key_index = 0;
    KeyType key_type = KeyType::Rsa2048;
    // Signed by its own key with issuer = subject, in place of the test CA.
    bool self_signed = false;
};

struct Leaf {
    Bytes cert_der;       // the X.509 certificate
    Bytes key_der;        // its private key, PKCS #8 PrivateKeyInfo
    Bytes public_key_der; // its SubjectPublicKeyInfo
};

// The CA certificate that issues every leaf ("Inkvale Test CA", O=Inkvale Test, C=IN).
const Bytes& test_ca_der();
// The common name of the CA, as a leaf's issuer shows it.
inline constexpr const char* kTestCaName = "Inkvale Test CA";

// A leaf certificate for `cn` (UTF-8; any characters) with its key.
Leaf make_leaf(const std::string& cn, const LeafOptions& options = {});

// True when `signature` is a valid signature (RSA PKCS #1 v1.5, or ECDSA in DER) over `data` with
// the digest named by `digest` ("sha1", "sha256", "sha384", "sha512") by the key of the DER
// certificate or SubjectPublicKeyInfo in `public_der`.
bool verify_signature(const Bytes& public_der, const std::string& digest, const Bytes& data,
                      const Bytes& signature);

// Whole-file helpers for tests that hand files to tools. A path, never a narrow string, so a
// Windows name in any script opens.
void write_file(const std::filesystem::path& path, const Bytes& content);
Bytes read_file(const std::filesystem::path& path);
// PEM text of a PKCS #8 private key given in DER.
std::string private_key_pem(const Bytes& key_der);

} // namespace testsupport
