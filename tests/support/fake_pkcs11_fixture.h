/*
 * Gives each test a fake PKCS #11 module with a filled token and wraps the call sequences the
 * tests repeat. SetUp adds the slot and objects before C_Initialize, and the helpers then work
 * through p11, the function table obtained from fake. A handle from open goes to login, find and
 * sign; sign uses the fixture's private key, which needs a login first.
 */
#pragma once

// Fixture of the fake module's own tests: the module initialised through its raw function list,
// one token (slot 1, PIN "1234") holding a certificate and its private key under ID "k1".
#include "fake_token.h"
#include "test_pki.h"

#include <gtest/gtest.h>
#include <string>

namespace testsupport {

class FakePkcs11Test : public ::testing::Test {
protected:
    void SetUp() override {
        p11 = fake.functions();
        leaf = make_leaf("Asha Verma");
        slot = fake.add_slot("Alpha");
        cert = fake.add_certificate(slot, leaf.cert_der, bytes("k1"), "Signing cert");
        key = fake.add_private_key(slot, leaf.key_der, bytes("k1"), "Signing key");
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    }
    // The result is ignored because a test may have finalised the module itself.
    void TearDown() override { p11->C_Finalize(nullptr); }

    CK_SESSION_HANDLE open(CK_SLOT_ID on = 1) {
        CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
        EXPECT_EQ(p11->C_OpenSession(on, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
                  CKR_OK);
        return h;
    }
    CK_RV login(CK_SESSION_HANDLE h, std::string pin = "1234") {
        return p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size());
    }
    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE h, std::vector<CK_ATTRIBUTE> tmpl) {
        std::vector<CK_OBJECT_HANDLE> all;
        EXPECT_EQ(p11->C_FindObjectsInit(h, tmpl.data(), tmpl.size()), CKR_OK);
        CK_OBJECT_HANDLE chunk[2];
        CK_ULONG n = 0;
        // Chunks of two make longer results take several calls: three matches arrive as 2, 1 and
        // then 0, which ends the loop.
        while (p11->C_FindObjects(h, chunk, 2, &n) == CKR_OK && n > 0) {
            all.insert(all.end(), chunk, chunk + n);
        }
        EXPECT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
        return all;
    }
    // C_SignInit + two-call C_Sign.
    CK_RV sign(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE mech, const Bytes& data, Bytes& out) {
        CK_MECHANISM m{mech, nullptr, 0};
        if (CK_RV rv = p11->C_SignInit(h, &m, key); rv != CKR_OK) {
            return rv;
        }
        Bytes input = data;
        CK_ULONG len = 0;
        if (CK_RV rv = p11->C_Sign(h, input.data(), input.size(), nullptr, &len); rv != CKR_OK) {
            return rv;
        }
        out.resize(len);
        CK_RV rv = p11->C_Sign(h, input.data(), input.size(), out.data(), &len);
        // Cut to the length reported by the second call, or emptied if it failed; the returns
        // above leave out unchanged.
        out.resize(rv == CKR_OK ? len : 0);
        return rv;
    }

    FakeModule fake;
    CK_FUNCTION_LIST* p11 = nullptr;
    Leaf leaf;
    CK_SLOT_ID slot = 0;
    CK_OBJECT_HANDLE cert = 0;
    CK_OBJECT_HANDLE key = 0;
};

// CK_ATTRIBUTE has one non-const pointer for input and output, hence the cast. The value is not
// copied, so it must outlive the call.
inline CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len) {
    return CK_ATTRIBUTE{type, const_cast<void*>(value), len};
}

} // namespace testsupport
