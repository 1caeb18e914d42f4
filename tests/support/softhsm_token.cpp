/*
 * Sets up a SoftHSM2 token and fills it by running two command-line tools. The constructor makes
 * the folder and configuration, points the environment at them and initialises the token; the
 * import methods write their input to a file in that folder and pass its path to a tool. All of
 * this goes through run(), whose child processes inherit SOFTHSM2_CONF and so find this token. The
 * variable belongs to the whole process, so tokens that overlap must be destroyed in reverse order
 * for the first value to come back.
 */
#include "softhsm_token.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

constexpr const char* kUtil = "softhsm2-util";
constexpr const char* kTool = "pkcs11-tool";

bool on_path(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty entry in PATH stands for the current folder.
        const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / tool;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::string hex(const Bytes& id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : id) {
        // High four bits first: the bytes A1 02 become "a102", the form the tools take for --id.
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

bool SoftHsmToken::available() {
    return unavailable_reason().empty();
}

std::string SoftHsmToken::unavailable_reason() {
    std::string missing;
    if (!std::filesystem::exists(kModulePath)) {
        missing += std::string(" the module ") + kModulePath;
    }
    // Goes through both tools rather than stopping at the first, so the reason lists everything
    // missing, as in "(missing: softhsm2-util pkcs11-tool)".
    for (const char* tool : {kUtil, kTool}) {
        if (!on_path(tool)) {
            missing += std::string(" ") + tool;
        }
    }
    return missing.empty() ? "" : "SoftHSM2 is not installed (missing:" + missing + ")";
}

SoftHsmToken::SoftHsmToken(std::string label, std::string pin, const std::string& so_pin)
    : label_(std::move(label)), pin_(std::move(pin)) {
    // mkdtemp replaces the six X's in place, so it needs a writable string; afterwards pattern
    // holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "inkvale-softhsm-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("cannot make a temporary folder: ") +
                                 std::strerror(errno));
    }
    dir_ = pattern;
    // The destructor does not run for an object whose constructor throws, so cleanup() has to be
    // called here.
    try {
        std::filesystem::create_directory(dir_ / "tokens");
        const auto conf = dir_ / "softhsm2.conf";
        std::ofstream(conf) << "directories.tokendir = " << (dir_ / "tokens").string() << "\n"
                            << "objectstore.backend = file\n"
                            << "log.level = ERROR\n"
                            << "slots.removable = false\n";
        // The value is copied because setenv may invalidate getenv's pointer. When the variable
        // was not set, previous_conf_ stays empty and cleanup() unsets it instead of leaving an
        // empty value.
        if (const char* old = std::getenv("SOFTHSM2_CONF")) {
            previous_conf_ = old;
        }
        ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        // Must follow setenv: the tool reads the configuration through the environment it
        // inherits.
        run(kUtil,
            {"--init-token", "--free", "--label", label_, "--pin", pin_, "--so-pin", so_pin});
    } catch (...) {
        cleanup();
        throw;
    }
}

SoftHsmToken::~SoftHsmToken() {
    cleanup();
}

void SoftHsmToken::cleanup() noexcept {
    if (previous_conf_) {
        ::setenv("SOFTHSM2_CONF", previous_conf_->c_str(), 1);
    } else {
        ::unsetenv("SOFTHSM2_CONF");
    }
    // The error_code form keeps a failed removal from throwing out of a noexcept function, which
    // would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void SoftHsmToken::import_key(const Bytes& key_der, const Bytes& id, const std::string& label,
                              bool always_authenticate) const {
    if (always_authenticate) {
        // softhsm2-util cannot set the attribute; pkcs11-tool writes the key with it.
        const auto der_file = dir_ / "key.der";
        write_file(der_file.string(), key_der);
        // The file holds the private key, so it is removed whether the tool succeeds or fails.
        try {
            run(kTool, {"--module", kModulePath, "--login", "--pin", pin_, "--token-label", label_,
                        "--write-object", der_file.string(), "--type", "privkey", "--id", hex(id),
                        "--label", label, "--usage-sign", "--always-auth"});
        } catch (...) {
            std::filesystem::remove(der_file);
            throw;
        }
        std::filesystem::remove(der_file);
        return;
    }
    const auto key_file = dir_ / "key.pem";
    {
        // The inner block closes the stream, and so flushes the text, before the tool opens the
        // file.
        std::ofstream out(key_file);
        out << private_key_pem(key_der);
    }
    try {
        run(kUtil, {"--import", key_file.string(), "--token", label_, "--pin", pin_, "--id",
                    hex(id), "--label", label});
    } catch (...) {
        std::filesystem::remove(key_file);
        throw;
    }
    std::filesystem::remove(key_file);
}

void SoftHsmToken::import_certificate(const Bytes& cert_der, const Bytes& id,
                                      const std::string& label) const {
    // A certificate is public, so this file may stay until cleanup() removes the folder; the next
    // import overwrites it.
    const auto cert_file = dir_ / "cert.der";
    write_file(cert_file.string(), cert_der);
    run(kTool, {"--module", kModulePath, "--login", "--pin", pin_, "--token-label", label_,
                "--write-object", cert_file.string(), "--type", "cert", "--id", hex(id), "--label",
                label});
}

void SoftHsmToken::import(const Leaf& leaf, const Bytes& id, const std::string& label,
                          bool always_authenticate) const {
    import_key(leaf.key_der, id, label, always_authenticate);
    import_certificate(leaf.cert_der, id, label);
}

void SoftHsmToken::run(const std::string& tool, const std::vector<std::string>& args) const {
    const auto log = dir_ / "tool-output.txt";
    // posix_spawnp wants writable strings. words owns them and must not change once argv points
    // into it.
    std::vector<std::string> words{tool};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);

    // posix_spawn rather than system(): no shell sees the PIN, and the output goes to a file so
    // that a failure can quote it without the command line.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC leaves just the latest tool's output in the log, so a failure does not quote an
    // earlier run.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Comes after the open, since file actions run in order and stderr has to join the log, not
    // the old stdout.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    // Looks the tool up in PATH, and returns the error number instead of setting errno.
    const int err = posix_spawnp(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        throw std::runtime_error(tool + " could not be started: " + std::strerror(err));
    }
    int status = 0;
    // A signal can interrupt the wait; the child still has to be collected, so wait again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The exit code means something only when the tool exited by itself, not when a signal ended
    // it. args must not be empty, as its first entry is quoted.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(tool + " failed (" + args.front() + "):\n" + read_text(log));
    }
}

} // namespace testsupport
