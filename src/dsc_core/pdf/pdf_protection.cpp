#include "pdf/pdf_protection.h"

#include "pdf/pdf_file_tail.h"
#include "pdf/pdf_types.h"

namespace dsc::pdf {

namespace {

const char* const msg_password =
    "The PDF needs a password to be opened, so it cannot be signed. Ask its sender for a copy "
    "that opens without a password.";
const char* const msg_signing_forbidden =
    "The PDF's protection does not allow filling in form fields or signing, so it cannot be "
    "signed. Ask its sender for a copy that allows signing.";
const char* const msg_other_handler =
    "The PDF is protected by a security method other than a password (a certificate or a "
    "rights-management server), so it cannot be signed. Ask its sender for a copy without this "
    "protection.";
const char* const msg_unknown_method =
    "The PDF is encrypted with a method Inkvale does not know, so it cannot be signed. Ask its "
    "sender for a copy without this protection.";

// What a qpdf method is for the writer.
CryptMethod crypt_method(QPDF::encryption_method_e method) {
    switch (method) {
    case QPDF::e_none:
        return CryptMethod::none;
    case QPDF::e_rc4:
        return CryptMethod::rc4;
    case QPDF::e_aes:
        return CryptMethod::aes128;
    case QPDF::e_aesv3:
        return CryptMethod::aes256;
    default:
        throw PdfError(msg_unknown_method);
    }
}

} // namespace

Encryption read_encryption(QPDF& q) {
    int r = 0;
    int p = 0;
    int v = 0;
    QPDF::encryption_method_e streams = QPDF::e_none;
    QPDF::encryption_method_e strings = QPDF::e_none;
    QPDF::encryption_method_e files = QPDF::e_none;
    q.isEncrypted(r, p, v, streams, strings, files);
    // The empty password opened it as the owner's only: readers ask for the user password.
    if (!q.userPasswordMatched()) {
        throw PdfError(msg_password);
    }
    // Bit 6 allows filling in form fields (and more); from revision 3 on, bit 9 allows filling
    // in form fields, signature fields included, on its own.
    const auto bits = static_cast<unsigned>(p);
    if ((bits & (1U << 5)) == 0 && (r < 3 || (bits & (1U << 8)) == 0)) {
        throw PdfError(msg_signing_forbidden);
    }
    Encryption e;
    // Before crypt filters (/V 4), every string and stream is RC4's.
    e.strings = v < 4 ? CryptMethod::rc4 : crypt_method(strings);
    e.streams = v < 4 ? CryptMethod::rc4 : crypt_method(streams);
    e.file_key = q.getEncryptionKey();
    const size_t key_size = e.file_key.size();
    const bool aes256 = e.strings == CryptMethod::aes256 || e.streams == CryptMethod::aes256;
    if (aes256 ? key_size != 32 : key_size < 5 || key_size > 16) {
        throw PdfError(msg_unknown_method);
    }
    auto dict = q.getTrailer().getKey("/Encrypt");
    if (!dict.isIndirect()) {
        throw PdfError(msg_damaged);
    }
    e.encrypt_ref = dict.unparse();
    return e;
}

const char* protection_refusal(const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) {
        return msg_password;
    }
    if (e.getErrorCode() == qpdf_e_unsupported && e.getObject() == "encryption dictionary") {
        // /Filter other than /Standard (/Adobe.APS, /Adobe.PubSec), or an unknown /V or /R.
        return e.getMessageDetail() == "unsupported encryption filter" ? msg_other_handler
                                                                       : msg_unknown_method;
    }
    return nullptr;
}

} // namespace dsc::pdf
