#pragma once

// A throwaway SoftHSM2 token for end-to-end tests. The constructor makes a temporary folder with
// its own softhsm2.conf (token store inside the folder), points SOFTHSM2_CONF at it for the whole
// process, and initialises one token in a free slot. The destructor puts SOFTHSM2_CONF back as it
// was and removes the folder; it never fails.
// Every failing step throws std::runtime_error naming the tool and quoting its output; command
// lines are never shown, since they carry the PINs.
// Load the module only while the SoftHsmToken lives: SoftHSM reads its configuration in
// C_Initialize.
#include "test_pki.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class SoftHsmToken {
public:
    static constexpr const char* kModulePath = "/usr/lib/softhsm/libsofthsm2.so";

    // Whether the SoftHSM2 module and both tools (softhsm2-util, pkcs11-tool) are installed.
    static bool available();
    // Why not, for GTEST_SKIP(); "" when available.
    static std::string unavailable_reason();

    explicit SoftHsmToken(std::string label = "Inkvale Test", std::string pin = "123456",
                          const std::string& so_pin = "12345678");
    ~SoftHsmToken();
    SoftHsmToken(const SoftHsmToken&) = delete;
    SoftHsmToken& operator=(const SoftHsmToken&) = delete;

    // A private key (PKCS #8 DER) onto the token under CKA_ID `id` (raw bytes) and `label`;
    // `always_authenticate` gives it CKA_ALWAYS_AUTHENTICATE (its PIN asked for each use).
    void import_key(const Bytes& key_der, const Bytes& id, const std::string& label,
                    bool always_authenticate = false) const;
    // A certificate (DER) onto the token as a public object under `id` and `label`.
    void import_certificate(const Bytes& cert_der, const Bytes& id, const std::string& label) const;
    // Both halves of a leaf under the same ID, as a DSC token carries them.
    void import(const Leaf& leaf, const Bytes& id, const std::string& label,
                bool always_authenticate = false) const;

    const std::string& label() const { return label_; }
    const std::string& pin() const { return pin_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path module_path() const { return kModulePath; }

private:
    // Runs a tool with its output captured to a file; throws with that output on failure.
    void run(const std::string& tool, const std::vector<std::string>& args) const;
    // Puts SOFTHSM2_CONF back and removes the folder.
    void cleanup() noexcept;

    std::string label_;
    std::string pin_;
    std::filesystem::path dir_;
    std::optional<std::string> previous_conf_;
};

} // namespace testsupport
