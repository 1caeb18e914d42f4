// SoftHsmToken makes a real token that a PKCS #11 client sees with the key and certificate under
// one ID, and that signs with the imported key.
#include "softhsm_token.h"

#include "pkcs11/cryptoki.h"

#include <cstdlib>
#include <dlfcn.h>
#include <gtest/gtest.h>

namespace testsupport {
namespace {

// Imports one leaf through the tools, then reads it back and signs through the module's own
// function list, so the token is checked from the side a client sees. The inner block bounds the
// token's life; the two checks after it are about what the destructor leaves behind.
TEST(SoftHsmTokenTest, TokenHoldsTheImportedCertificateAndSigns) {
    if (!SoftHsmToken::available()) {
        GTEST_SKIP() << SoftHsmToken::unavailable_reason();
    }
    const char* before = std::getenv("SOFTHSM2_CONF");
    // Copied, as the token's changes to the environment may invalidate the pointer. Unset and
    // empty count as the same here and in the last check.
    const std::string previous = before != nullptr ? before : "";
    const Leaf leaf = make_leaf("Softhsm Signer");
    std::filesystem::path dir;
    {
        SoftHsmToken token("Inkvale E2E", "246810");
        dir = token.dir();
        token.import(leaf, {0xA1, 0x02}, "DSC key");

        void* lib = dlopen(SoftHsmToken::kModulePath, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << dlerror();
        auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
        CK_FUNCTION_LIST* p11 = nullptr;
        ASSERT_EQ(get_list(&p11), CKR_OK);
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);

        CK_SLOT_ID slot_ids[4];
        // n is the capacity on the way in and the number of slots on the way out.
        CK_ULONG n = 4;
        ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, slot_ids, &n), CKR_OK);
        ASSERT_GE(n, 1u);
        CK_TOKEN_INFO info{};
        ASSERT_EQ(p11->C_GetTokenInfo(slot_ids[0], &info), CKR_OK);
        // The label field is padded with blanks and has no terminating null, so exactly the 11
        // characters of the name are compared. This also confirms that the first slot is the token
        // made above.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 11), "Inkvale E2E");

        CK_SESSION_HANDLE h = 0;
        ASSERT_EQ(p11->C_OpenSession(slot_ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                     nullptr, &h),
                  CKR_OK);
        std::string pin = token.pin();
        ASSERT_EQ(
            p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()),
            CKR_OK);

        // The certificate, found by class, carries the ID and the bytes imported.
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_ATTRIBUTE by_class{CKA_CLASS, &cls, sizeof cls};
        // Room for two although one is expected: a stray second object would show as n equal to 2.
        CK_OBJECT_HANDLE found[2];
        ASSERT_EQ(p11->C_FindObjectsInit(h, &by_class, 1), CKR_OK);
        ASSERT_EQ(p11->C_FindObjects(h, found, 2, &n), CKR_OK);
        ASSERT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
        ASSERT_EQ(n, 1u);
        // Sized to the imported certificate, so a longer stored value fails the call instead of
        // being cut.
        Bytes value(leaf.cert_der.size());
        Bytes id(2);
        CK_ATTRIBUTE attrs[2] = {{CKA_VALUE, value.data(), value.size()},
                                 {CKA_ID, id.data(), id.size()}};
        ASSERT_EQ(p11->C_GetAttributeValue(h, found[0], attrs, 2), CKR_OK);
        EXPECT_EQ(value, leaf.cert_der);
        EXPECT_EQ(id, (Bytes{0xA1, 0x02}));

        // The private key under the same ID signs, and the certificate verifies it.
        cls = CKO_PRIVATE_KEY;
        // id now holds what was read from the certificate, so finding the key with it proves that
        // both share one ID.
        CK_ATTRIBUTE key_tmpl[2] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}};
        ASSERT_EQ(p11->C_FindObjectsInit(h, key_tmpl, 2), CKR_OK);
        ASSERT_EQ(p11->C_FindObjects(h, found, 2, &n), CKR_OK);
        ASSERT_EQ(p11->C_FindObjectsFinal(h), CKR_OK);
        ASSERT_EQ(n, 1u);
        // This mechanism hashes inside the token, so C_Sign gets the text itself and not a digest.
        CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
        const std::string text = "signed by softhsm";
        Bytes data(text.begin(), text.end());
        // Enough for RSA keys up to 4096 bits. C_Sign sets len to the real length, 256 for a
        // 2048-bit key, and the resize drops the rest.
        Bytes signature(512);
        CK_ULONG len = signature.size();
        ASSERT_EQ(p11->C_SignInit(h, &mech, found[0]), CKR_OK);
        ASSERT_EQ(p11->C_Sign(h, data.data(), data.size(), signature.data(), &len), CKR_OK);
        signature.resize(len);
        EXPECT_TRUE(verify_signature(leaf.cert_der, "sha256", data, signature));

        // The module is finished with before the block ends, because the token's destructor then
        // removes the store it works on.
        p11->C_Logout(h);
        p11->C_CloseSession(h);
        p11->C_Finalize(nullptr);
        dlclose(lib);
    }
    EXPECT_FALSE(std::filesystem::exists(dir)) << "the token's folder is removed";
    const char* after = std::getenv("SOFTHSM2_CONF");
    EXPECT_EQ(after != nullptr ? after : "", previous) << "SOFTHSM2_CONF is put back";
}

} // namespace
} // namespace testsupport
