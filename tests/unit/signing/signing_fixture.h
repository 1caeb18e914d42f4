#pragma once

// The set-up the tests of sign_pdf share: a folder of the running test's own (made empty before
// it, removed after it) holding the invoice INV-001.pdf, a one-page PDF; the fault-injecting
// module with one slot, which each test fills with its certificates and keys; and a manager
// that logs in to that module with the PIN 1234. A fixture that needs more adds it in its own
// SetUp after calling this one's.
#include "dsc_core/errors.h"
#include "dsc_core/manager.h"
#include "fake_token.h"
#include "pdf_test_support.h"
#include "test_pki.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <utility>

namespace dsc::test {

class SigningFixture : public ::testing::Test {
protected:
    // `slot_label`: the label of the token in the module's one slot.
    explicit SigningFixture(std::string slot_label = "Signer")
        : slot_label_(std::move(slot_label)) {}

    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("inkvale-sign-" + std::to_string(pdftest::process_id()) + "-" + test_name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        input_ = pdftest::make_pdf({});
        testsupport::write_file(in_path(), input_);
        slot_ = fake_.add_slot(slot_label_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void login() {
        mgr_.set_driver(fake_.path());
        mgr_.login("1234");
    }
    std::filesystem::path in_path() const { return dir_ / "INV-001.pdf"; }
    std::filesystem::path out_path() const { return dir_ / "INV-001-signed.pdf"; }
    // The invoice into out_path(), with the default stamp.
    SigningOptions options() const {
        SigningOptions o;
        o.in_pdf = in_path();
        o.out_pdf = out_path();
        return o;
    }
    // The message of the DSCError sign_pdf throws, or "<no DSCError>" when it signs.
    std::string error_of(const SigningOptions& o, const SignaturePin& signature_pin = {}) {
        try {
            mgr_.sign_pdf(o, signature_pin);
        } catch (const DSCError& e) {
            return e.what();
        }
        return "<no DSCError>";
    }
    size_t files_in_dir() const {
        return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_), {}));
    }

    std::filesystem::path dir_;
    Bytes input_;
    testsupport::FakeModule fake_;
    CK_SLOT_ID slot_ = 0;
    DSCManager mgr_;

private:
    // The running test's name as one folder's name: a parameterised test's holds a slash
    // before its row ("Case/Row"), which would make a folder inside another that TearDown
    // does not remove.
    static std::string test_name() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        return name;
    }

    std::string slot_label_;
};

} // namespace dsc::test
