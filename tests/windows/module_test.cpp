// The PKCS #11 module loader on Windows: a driver DLL loaded by full path with LoadLibraryExW,
// token information and attributes read through it, token errors named by their CKR_ value, and
// the message for a driver that cannot be loaded.
#include "fake_token.h"
#include "pkcs11/module.h"
#include "pkcs11/token_error.h"
#include "win_test_util.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <windows.h>

namespace {

namespace fs = std::filesystem;
using dsc::pkcs11::Module;
using dsc::pkcs11::TokenError;
using testsupport::bytes;

std::string field(const CK_UTF8CHAR* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

std::string padded(const std::string& text, size_t width) {
    return text + std::string(width - text.size(), ' ');
}

class FakeDll : public ::testing::Test {
protected:
    testsupport::FakeModule fake; // the DLL in bin/, reset to no slots and no faults
};

TEST_F(FakeDll, LoadsByFullPathAndReadsTheToken) {
    ASSERT_TRUE(fake.path().is_absolute()) << fake.path();
    fake.add_slot("Empty reader", false);
    const CK_SLOT_ID slot = fake.add_slot("Invoices");
    fake.set_token_info(slot, std::nullopt, "ePass2003", "Feitian Technologies",
                        "0123456789ABCDEF");

    Module module(fake.path());
    EXPECT_EQ(fake.count("initialized"), 1);
    EXPECT_EQ(module.slots_with_token(), std::vector<CK_SLOT_ID>{slot});

    const CK_TOKEN_INFO info = module.token_info(slot);
    EXPECT_EQ(field(info.label, sizeof info.label), padded("Invoices", 32));
    EXPECT_EQ(field(info.manufacturerID, sizeof info.manufacturerID),
              padded("Feitian Technologies", 32));
    EXPECT_EQ(field(info.model, sizeof info.model), padded("ePass2003", 16));
    EXPECT_EQ(field(info.serialNumber, sizeof info.serialNumber), "0123456789ABCDEF");
    // The fields after the texts land where the DLL put them only with the right packing.
    EXPECT_NE(info.flags & CKF_LOGIN_REQUIRED, 0U);
    EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0U);
    EXPECT_EQ(info.ulMinPinLen, 4U);
    EXPECT_EQ(info.ulMaxPinLen, 16U);
    EXPECT_EQ(info.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(info.firmwareVersion.major, 1);
    EXPECT_EQ(field(info.utcTime, sizeof info.utcTime), padded("", 16));
}

TEST_F(FakeDll, AttributesComeBackWholeAndInOrder) {
    const CK_SLOT_ID slot = fake.add_slot("Invoices");
    const testsupport::Bytes der = {0x30, 0x82, 0x01, 0x0a, 0x00, 0xff, 0x7f};
    const testsupport::Bytes id = {0x01, 0x02, 0xfe, 0xff};
    fake.add_certificate(slot, der, id, "Signing certificate \xc3\xbc");
    fake.add_certificate(slot, bytes("second"), std::nullopt, "");

    Module module(fake.path());
    auto session = module.open_session(slot);
    const CK_OBJECT_CLASS cert_class = CKO_CERTIFICATE;
    const auto found = session->find_objects({dsc::pkcs11::attribute(CKA_CLASS, cert_class)});
    ASSERT_EQ(found.size(), 2U);

    const auto first = session->attributes(found[0], {CKA_LABEL, CKA_ID, CKA_VALUE});
    ASSERT_EQ(first.size(), 3U);
    EXPECT_EQ(first[0], bytes("Signing certificate \xc3\xbc"));
    EXPECT_EQ(first[1], id);
    EXPECT_EQ(first[2], der);

    // An attribute the object lacks comes back absent; the others are still read.
    const auto second = session->attributes(found[1], {CKA_ID, CKA_VALUE, CKA_LABEL});
    ASSERT_EQ(second.size(), 3U);
    EXPECT_FALSE(second[0].has_value());
    EXPECT_EQ(second[1], bytes("second"));
    EXPECT_EQ(second[2], testsupport::Bytes{});
}

// A token error carries the value and its standard name, whichever call failed.
struct FaultCase {
    const char* label;
    const char* function;
    CK_RV rv;
    const char* name;
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) {
    return out << c.label;
}

class TokenErrors : public FakeDll, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(TokenErrors, NameTheValueAndTheCall) {
    const auto& c = GetParam();
    const CK_SLOT_ID slot = fake.add_slot("Invoices");
    fake.fail(c.function, c.rv);

    // The usual road to a login; the faulty call throws and ends it.
    try {
        Module module(fake.path());
        (void)module.token_info(slot);
        module.open_session(slot)->login("1234");
        FAIL() << "no TokenError from " << c.function;
    } catch (const TokenError& e) {
        EXPECT_EQ(e.rv(), c.rv);
        const std::string text = e.what();
        EXPECT_NE(text.find(c.name), std::string::npos) << text;
        EXPECT_NE(text.find(c.function), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenErrors,
    ::testing::Values(
        FaultCase{"WrongPin", "C_Login", CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
        FaultCase{"LockedPin", "C_Login", CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
        FaultCase{"Initialize", "C_Initialize", CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
        FaultCase{"TokenPulled", "C_GetTokenInfo", CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
        FaultCase{"OpenSession", "C_OpenSession", CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
        // CK_ULONG is 32 bits here: the vendor range must still print as eight hex digits.
        FaultCase{"Vendor", "C_Login", CKR_VENDOR_DEFINED | 0x2a, "CKR_VENDOR_DEFINED 0x8000002A"}),
    [](const auto& row) { return std::string(row.param.label); });

// Loading fails: the error is CKR_LIBRARY_LOAD_FAILED with the system's reason, and the message
// the user reads has its four lines.
struct LoadCase {
    const char* label;
    std::function<fs::path(const fs::path& dir)> make; // the file to load, made in dir
    const char* reason;                                // expected in the error's text
};

std::ostream& operator<<(std::ostream& out, const LoadCase& c) {
    return out << c.label;
}

class LoadFailure : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadFailure, IsALoadErrorWithTheSystemsReason) {
    const auto& c = GetParam();
    wintest::TempDir dir;
    const fs::path file = c.make(dir.path());
    if (file.empty()) {
        GTEST_SKIP() << "no 32-bit DLL to try (wine's i386 zlib1.dll was not found at build time)";
    }
    try {
        Module module(file);
        FAIL() << "loaded " << file;
    } catch (const TokenError& e) {
        EXPECT_EQ(e.rv(), static_cast<CK_RV>(CKR_LIBRARY_LOAD_FAILED));
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("CKR_LIBRARY_LOAD_FAILED: ", 0), 0U) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_EQ(text.find("%1"), std::string::npos) << "an unfilled insert: " << text;

        std::vector<std::string> lines;
        std::istringstream in(dsc::pkcs11::load_failure_message(e));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), 4U);
        EXPECT_EQ(lines[0], "Could not load the driver:");
        EXPECT_EQ(lines[1], text);
        EXPECT_EQ(lines[2], "");
        EXPECT_EQ(lines[3].rfind("Common cause: the program and the DLL differ in bitness", 0), 0U);
    }
}

fs::path copy_into(const fs::path& dir, const fs::path& from, const char* name) {
    if (!fs::exists(from)) {
        return {};
    }
    fs::copy_file(from, dir / name);
    return dir / name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFailure,
    ::testing::Values(
        // ERROR_BAD_EXE_FORMAT: text saved under a DLL's name.
        LoadCase{"NotADll",
                 [](const fs::path& dir) {
                     wintest::write_text(dir / "eps2003csp11v2.dll", "this is not a DLL\r\n");
                     return dir / "eps2003csp11v2.dll";
                 },
                 "(error 193)"},
        // ERROR_MOD_NOT_FOUND.
        LoadCase{"Missing", [](const fs::path& dir) { return dir / "gone.dll"; }, "(error 126)"},
        // A 32-bit driver in a 64-bit program: ERROR_BAD_EXE_FORMAT again.
        LoadCase{"ThirtyTwoBit",
                 [](const fs::path& dir) {
                     return copy_into(dir, wintest::probe_dir() / "dll32.dll", "eTPKCS11.dll");
                 },
                 "(error 193)"},
        // A DLL that loads but is no PKCS #11 driver.
        LoadCase{"NoFunctionList",
                 [](const fs::path& dir) {
                     return copy_into(dir, wintest::probe_dir() / "probe_helper.dll",
                                      "probe_helper.dll");
                 },
                 "does not export C_GetFunctionList"}),
    [](const auto& row) { return std::string(row.param.label); });

// Vendor drivers load helper DLLs from their own folder, which is neither the program's folder
// nor the current one; the folder's name here is not ASCII either.
TEST(DriverFolder, HelperDllsBesideTheDriverAreFound) {
    wintest::TempDir dir(L"Treiber \u00fc\u0905");
    fs::copy_file(wintest::probe_dir() / "probe_driver.dll", dir.path() / "probe_driver.dll");

    // Without its helper the driver cannot load: the check below is not passing by accident.
    EXPECT_THROW(Module(dir.path() / "probe_driver.dll"), TokenError);

    fs::copy_file(wintest::probe_dir() / "probe_helper.dll", dir.path() / "probe_helper.dll");
    {
        Module module(dir.path() / "probe_driver.dll");
        EXPECT_NE(GetModuleHandleW(L"probe_driver.dll"), nullptr);
    }
    // Released: the DLL is unloaded with its owner, so the folder can be removed.
    EXPECT_EQ(GetModuleHandleW(L"probe_driver.dll"), nullptr);
}

// Qt's file dialog answers paths with forward slashes ("C:/Program Files/Vendor/driver.dll").
// The altered search path looks beside the driver only when the path has backslashes, so such a
// path must reach the loader in native form or the driver's helper DLL is not found (error 126).
TEST(DriverFolder, ForwardSlashPathFindsTheHelperToo) {
    wintest::TempDir dir(L"Vendor \u20b9 \u0921\u094d\u0930\u093e\u0907\u0935\u0930");
    for (const char* name : {"probe_driver.dll", "probe_helper.dll"}) {
        fs::copy_file(wintest::probe_dir() / name, dir.path() / name);
    }
    std::wstring text = (dir.path() / "probe_driver.dll").wstring();
    std::replace(text.begin(), text.end(), L'\\', L'/');
    ASSERT_EQ(text.find(L'\\'), std::wstring::npos) << "the path still has backslashes";
    {
        Module module{fs::path(text)};
        EXPECT_NE(GetModuleHandleW(L"probe_driver.dll"), nullptr);
    }
    EXPECT_EQ(GetModuleHandleW(L"probe_driver.dll"), nullptr);
}

} // namespace
