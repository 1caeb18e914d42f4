#include "dsc_core/manager.h"
#include "pkcs11/module.h"

// Placeholder definitions while the token manager is written.
namespace dsc {
DSCManager::DSCManager() = default;
DSCManager::~DSCManager() = default;
void DSCManager::set_driver(const std::filesystem::path&) { throw DSCError("not yet"); }
std::optional<TokenInfo> DSCManager::token_info() { return std::nullopt; }
bool DSCManager::try_token_info(std::optional<TokenInfo>& info) { info.reset(); return true; }
CertificateRecord DSCManager::login(const std::string&) { throw DSCError("not yet"); }
void DSCManager::close() {}
std::filesystem::path DSCManager::sign_pdf(const SigningOptions&) { throw DSCError("not yet"); }
bool DSCManager::logged_in() const { return logged_in_; }
std::optional<std::filesystem::path> DSCManager::dll_path() const { return dll_path_; }
std::vector<CertificateRecord> DSCManager::certs() const { return certs_; }
std::optional<CertificateRecord> DSCManager::active_cert() const { return active_cert_; }
} // namespace dsc
