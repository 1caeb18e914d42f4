/*
 * Reads a signed PDF back through qpdf and aborts, after a line on stderr, unless the last entry
 * of the form's /Fields carries a string /Contents and no warning was raised.
 */
#include "pdf_fuzz_check.h"

#define POINTERHOLDER_TRANSITION 4
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <qpdf/QPDF.hh>

void check_signed_readable(const unsigned char* pdf, size_t size) {
    try {
        QPDF q;
        q.setSuppressWarnings(true);
        q.setAttemptRecovery(false);
        q.processMemoryFile("signed", reinterpret_cast<const char*>(pdf), size);
        auto fields = q.getRoot().getKey("/AcroForm").getKey("/Fields");
        auto field = fields.getArrayItem(fields.getArrayNItems() - 1);
        // Warnings are asked for last, since qpdf resolves objects lazily and the lookups
        // themselves can raise some.
        if (field.getKey("/V").getKey("/Contents").isString() && !q.anyWarnings()) {
            return;
        }
        std::fputs("signed output lacks the signature or reads with warnings\n", stderr);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "signed output does not read back: %s\n", e.what());
    }
    std::abort();
}
