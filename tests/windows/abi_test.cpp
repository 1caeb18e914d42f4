// The Cryptoki layout on Windows, checked byte by byte against the DLL: structures packed to one
// byte and CK_ULONG 32 bits wide. The offsets below are written out by hand from that layout,
// not taken from our header, so a packing or width mistake in the header wrapper (which the
// DLL and the loader share) moves a field and fails here, as it would crash a vendor driver.
#include "fake_token.h"
#include "pkcs11/cryptoki.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

constexpr unsigned char kUntouched = 0xa5;

uint32_t u32_at(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_u32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

std::string text_at(const unsigned char* p, size_t n) {
    return {reinterpret_cast<const char*>(p), n};
}

class RawLayout : public ::testing::Test {
protected:
    void SetUp() override {
        fn = fake.functions();
        ASSERT_NE(fn, nullptr);
        ASSERT_EQ(fn->C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override {
        if (fn != nullptr) {
            fn->C_Finalize(nullptr);
        }
    }

    testsupport::FakeModule fake;
    CK_FUNCTION_LIST* fn = nullptr;
};

TEST_F(RawLayout, SlotIdsAreFourBytesEach) {
    const CK_SLOT_ID first = fake.add_slot("One");
    const CK_SLOT_ID second = fake.add_slot("Two");
    std::array<unsigned char, 12> raw{};
    raw.fill(kUntouched);
    CK_ULONG count = 2;
    ASSERT_EQ(fn->C_GetSlotList(CK_TRUE, reinterpret_cast<CK_SLOT_ID*>(raw.data()), &count),
              CKR_OK);
    EXPECT_EQ(count, 2U);
    EXPECT_EQ(u32_at(&raw[0]), first);
    EXPECT_EQ(u32_at(&raw[4]), second);
    EXPECT_EQ(raw[8], kUntouched) << "the DLL wrote past two 32-bit slot IDs";
}

TEST_F(RawLayout, TokenInfoIs160PackedBytes) {
    const CK_SLOT_ID slot = fake.add_slot("Packed label");
    fake.set_token_info(slot, std::nullopt, "Model M", "Maker", "SERIAL-42");
    fake.set_pin(slot, "123456", 6, 12);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    ASSERT_EQ(fn->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);

    // label 32, manufacturerID 32, model 16, serialNumber 16, then eleven 32-bit numbers (flags,
    // session counts, PIN lengths, memory), two 2-byte versions and the 16-byte clock.
    alignas(8) std::array<unsigned char, 176> raw{};
    raw.fill(kUntouched);
    ASSERT_EQ(fn->C_GetTokenInfo(slot, reinterpret_cast<CK_TOKEN_INFO*>(raw.data())), CKR_OK);

    EXPECT_EQ(text_at(&raw[0], 32), "Packed label" + std::string(20, ' '));
    EXPECT_EQ(text_at(&raw[32], 32), "Maker" + std::string(27, ' '));
    EXPECT_EQ(text_at(&raw[64], 16), "Model M" + std::string(9, ' '));
    EXPECT_EQ(text_at(&raw[80], 16), "SERIAL-42" + std::string(7, ' '));
    const uint32_t flags = u32_at(&raw[96]);
    EXPECT_NE(flags & CKF_LOGIN_REQUIRED, 0U);
    EXPECT_NE(flags & CKF_TOKEN_INITIALIZED, 0U);
    EXPECT_EQ(u32_at(&raw[100]), 0U) << "ulMaxSessionCount: effectively infinite";
    EXPECT_EQ(u32_at(&raw[104]), 1U) << "ulSessionCount";
    EXPECT_EQ(u32_at(&raw[112]), 1U) << "ulRwSessionCount";
    EXPECT_EQ(u32_at(&raw[116]), 12U) << "ulMaxPinLen";
    EXPECT_EQ(u32_at(&raw[120]), 6U) << "ulMinPinLen";
    EXPECT_EQ(u32_at(&raw[124]), 0xffffffffU) << "ulTotalPublicMemory: unavailable";
    EXPECT_EQ(raw[140], 1) << "hardwareVersion.major";
    EXPECT_EQ(raw[142], 1) << "firmwareVersion.major";
    EXPECT_EQ(text_at(&raw[144], 16), std::string(16, ' ')) << "utcTime";
    for (size_t i = 160; i < raw.size(); ++i) {
        ASSERT_EQ(raw[i], kUntouched) << "the DLL wrote past 160 bytes, at " << i;
    }
}

TEST_F(RawLayout, AttributeTemplateIsSixteenBytesPerEntry) {
    const CK_SLOT_ID slot = fake.add_slot("Token");
    const auto object = fake.add_certificate(slot, testsupport::bytes("DER!"),
                                             testsupport::bytes("\x01\x02"), std::nullopt);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    ASSERT_EQ(fn->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);

    // Each entry: type (4 bytes), pointer (8 bytes, at offset 4), length (4 bytes, at 12).
    alignas(8) std::array<unsigned char, 3 * 16 + 8> raw{};
    raw.fill(kUntouched);
    const uint32_t types[3] = {CKA_VALUE, CKA_LABEL, CKA_ID};
    std::array<unsigned char, 8> value{};
    std::array<unsigned char, 8> label{};
    std::array<unsigned char, 8> id{};
    unsigned char* buffers[3] = {value.data(), label.data(), id.data()};
    for (int i = 0; i < 3; ++i) {
        put_u32(&raw[16 * i], types[i]);
        std::memcpy(&raw[16 * i + 4], &buffers[i], sizeof(void*));
        put_u32(&raw[16 * i + 12], 8);
    }
    const CK_RV rv =
        fn->C_GetAttributeValue(session, object, reinterpret_cast<CK_ATTRIBUTE*>(raw.data()), 3);
    // The label is absent: the standard's answer for that, with the others still filled in.
    EXPECT_EQ(rv, CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(u32_at(&raw[12]), 4U);
    EXPECT_EQ(text_at(value.data(), 4), "DER!");
    EXPECT_EQ(u32_at(&raw[28]), 0xffffffffU) << "CK_UNAVAILABLE_INFORMATION is 32 bits wide";
    EXPECT_EQ(u32_at(&raw[44]), 2U);
    EXPECT_EQ(text_at(id.data(), 2), "\x01\x02");
    for (size_t i = 48; i < raw.size(); ++i) {
        ASSERT_EQ(raw[i], kUntouched) << "the DLL wrote past three 16-byte entries, at " << i;
    }
    EXPECT_EQ(fn->C_CloseSession(session), CKR_OK);
}

} // namespace
