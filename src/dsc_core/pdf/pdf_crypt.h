#pragma once

// The encryption of an update to a protected PDF (the standard security handler): the update's
// strings and streams are encrypted as the document's own are, with its file key and method, so
// a reader decrypts them with the key it already has. RC4 and AES-128 use a key of their own
// for each object (the file key hashed with the object's number and generation), AES-256 the
// file key itself; AES takes a fresh initialisation vector for each string and stream, in front
// of it. The writer decides what is left plain (the signature's /Contents, cross-reference
// streams, the trailer). No PDF library here. Free of C++20: the reader includes it (see
// pdf_types.h).
#include <cstdint>
#include <string>
#include <string_view>

namespace dsc::pdf {

// How the document encrypts its strings or its streams.
enum class CryptMethod { none, rc4, aes128, aes256 };

// What the reader found of a protected document; `encrypt_ref` empty means not encrypted.
struct Encryption {
    CryptMethod strings = CryptMethod::none;
    CryptMethod streams = CryptMethod::none;
    std::string file_key;    // the document's file key, as the user password opens it
    std::string encrypt_ref; // the trailer's /Encrypt as written again ("12 0 R")
    [[nodiscard]] bool active() const { return !encrypt_ref.empty(); }
};

// Encrypts the strings and streams of one object. `iv_seed` makes the initialisation vectors:
// they follow from it, the file key, the object and a count, so one seed gives the same bytes
// (the tests' fixed /ID) and a fresh random one unpredictable vectors.
class ObjectCrypt {
public:
    ObjectCrypt(const Encryption& encryption, long long num, int gen, std::string_view iv_seed);

    // `plain` encrypted as a string of this object, or as its stream data.
    std::string string(std::string_view plain);
    std::string stream(std::string_view plain);

    // `body` (the PDF text of an object or of a stream's dictionary entries) with every string
    // in it encrypted, written as a hex string. Everything else is kept byte for byte.
    std::string strings_in(std::string_view body);

private:
    std::string encrypt(CryptMethod method, std::string_view plain);

    const Encryption& encryption_;
    long long num_;
    int gen_;
    std::string_view iv_seed_;
    std::uint32_t ivs_ = 0; // initialisation vectors made so far
};

// RC4 of `data` with `key`: the same call encrypts and decrypts.
std::string rc4(std::string_view key, std::string_view data);

} // namespace dsc::pdf
