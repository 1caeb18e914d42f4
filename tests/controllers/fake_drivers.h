#pragma once

// A fake system folder for driver probing: copies of the fault-injecting PKCS #11 module under
// vendor file names (each copy is a module instance of its own, set up through its own
// FakeModule), links to modules, and files that are no library at all. Discovery over it uses
// the real vendor table, so the drivers come out in the table's order whatever the order they
// were placed in.
#include "dsc_config/drivers.h"
#include "fake_token.h"

#include <QTemporaryDir>
#include <QtGlobal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dsc::app::test {

class FakeDriverFolder {
public:
    FakeDriverFolder() {
        if (!dir_.isValid()) {
            qFatal("no temporary folder");
        }
    }

    // Resets every copy, which also lets go of a call blocked by a hang, so that a probe left
    // stuck in one can end.
    ~FakeDriverFolder() {
        for (auto& [name, module] : modules_) {
            module->reset();
        }
    }
    FakeDriverFolder(const FakeDriverFolder&) = delete;
    FakeDriverFolder& operator=(const FakeDriverFolder&) = delete;

    [[nodiscard]] std::filesystem::path folder() const { return dir_.path().toStdString(); }
    [[nodiscard]] std::filesystem::path path(const std::string& name) const {
        return folder() / name;
    }

    // A copy of the module named `name`, reset, with no slot yet; its control.
    testsupport::FakeModule& copy(const std::string& name) {
        std::filesystem::copy_file(testsupport::fake_module_path(), path(name));
        auto& module = modules_[name];
        module = std::make_unique<testsupport::FakeModule>(path(name));
        return *module;
    }

    // A copy with one slot: a token labelled `label` in it, or an empty reader.
    testsupport::FakeModule& copy_with_slot(const std::string& name, const std::string& label,
                                            bool token_present) {
        testsupport::FakeModule& module = copy(name);
        module.add_slot(label, token_present);
        return module;
    }

    // A file under a driver's name that no loader accepts.
    void not_a_library(const std::string& name) const {
        std::ofstream(path(name)) << "not a library";
    }

    void link(const std::string& name, const std::filesystem::path& target) const {
        std::filesystem::create_symlink(target, path(name));
    }

    // Discovery over this folder with the Windows vendor table.
    [[nodiscard]] std::function<std::vector<dsc::DriverEntry>()> source() const {
        const std::filesystem::path search = folder();
        return [search] { return dsc::detect_drivers({search}, dsc::KNOWN_DRIVERS); };
    }

private:
    QTemporaryDir dir_;
    std::map<std::string, std::unique_ptr<testsupport::FakeModule>> modules_;
};

} // namespace dsc::app::test
