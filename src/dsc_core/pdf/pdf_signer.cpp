#include "pdf/pdf_signer.h"

#include "ossl.h"
#include "pdf/pdf_cms.h"
#include "dsc_platform/platform.h"
#include "pdf/pdf_noto_font.h"
#include "pdf/pdf_reader.h"
#include "pdf/pdf_writer.h"

#include <chrono>
#include <openssl/rand.h>

namespace dsc::pdf {

namespace {

// Room in /Contents beyond the dry run: ECDSA signatures vary in length, and DER lengths can
// grow by a byte here and there.
constexpr size_t contents_headroom = 64;

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Digest of the signed byte ranges: the whole input, then the update around /Contents.
Bytes range_digest(std::span<const unsigned char> pdf, const UpdateBytes& u,
                   const std::string& digest) {
    const EVP_MD* md = EVP_get_digestbyname(digest.c_str());
    ossl::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    const size_t after = u.contents_at + u.contents_size;
    const bool ok =
        md != nullptr && ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
        EVP_DigestUpdate(ctx.get(), pdf.data(), pdf.size()) == 1 &&
        EVP_DigestUpdate(ctx.get(), u.bytes.data(), u.contents_at) == 1 &&
        EVP_DigestUpdate(ctx.get(), u.bytes.data() + after, u.bytes.size() - after) == 1 &&
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1;
    ossl::check<PdfError>(ok, "Could not compute the document digest");
    out.resize(len);
    return out;
}

} // namespace

std::string random_document_id() {
    unsigned char id[16];
    ossl::check(RAND_bytes(id, sizeof id) == 1, "Could not make a random document ID");
    return {reinterpret_cast<const char*>(id), sizeof id};
}

Bytes sign_update(std::span<const unsigned char> pdf, const SignatureItems& items,
                  const std::string& document_id, SigningCallback& callback,
                  const std::string& digest, const std::vector<Bytes>& othercerts,
                  Timings* timings) {
    const auto t0 = Clock::now();
    platform::use_program_crypto_modules();
    // Everything that can be refused is refused before the token is asked for anything.
    const UpdatePlan plan = plan_update(pdf.data(), pdf.size(), items);
    const UpdateNumbers numbers = number_update(plan, items);
    // The one place that chooses the stamp's font; a missing font file is refused here.
    std::unique_ptr<StampFont> font;
    if (items.visible) {
        font = stamp_font_for(items.signature_text, items.font_folder.empty()
                                                        ? platform::fonts_folder()
                                                        : items.font_folder);
    } else {
        font = std::make_unique<HelveticaWinAnsi>();
    }
    const auto t1 = Clock::now();

    auto [keyid, cert] = callback.certificate();
    const auto t2 = Clock::now();

    const size_t capacity = CmsBuilder::dry_run_size(cert, othercerts, digest) + contents_headroom;
    CmsBuilder cms(cert, othercerts, digest);
    UpdateBytes update =
        write_update(plan, numbers, items, pdf.size(), capacity, document_id, *font);
    fill_byte_range(update, pdf.size());
    const Bytes attributes = cms.signed_attributes(range_digest(pdf, update, digest));
    const auto t3 = Clock::now();

    const Bytes signature = callback.sign(keyid, attributes, digest);
    const auto t4 = Clock::now();

    if (signature.empty()) {
        throw PdfError("The token returned an empty signature.");
    }
    // A token can hold several keys; one that signs with a key other than the certificate's
    // would give a file every reader rejects, so check before anything is written.
    if (!cms.verifies(attributes, signature)) {
        throw PdfError("The token signed with a key that does not belong to the certificate, "
                       "so the signature would not verify.");
    }
    fill_contents(update, cms.finish(signature));
    const auto t5 = Clock::now();

    if (timings != nullptr) {
        timings->prepare_ms = ms_between(t0, t1) + ms_between(t2, t3) + ms_between(t4, t5);
        timings->token_ms = ms_between(t1, t2) + ms_between(t3, t4);
    }
    return std::move(update.bytes);
}

} // namespace dsc::pdf
