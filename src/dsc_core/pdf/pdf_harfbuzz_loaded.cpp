#include "dsc_platform/platform.h"
#include "pdf/pdf_harfbuzz.h"
#include "pdf/pdf_types.h"

#include <string>

namespace dsc::pdf {

namespace {

struct Loaded {
    platform::Library library;
    HarfBuzz table;

    Loaded() {
        try {
            // The subsetter's library brings HarfBuzz itself; a symbol is found in either.
            library = platform::Library(INKVALE_HARFBUZZ_SUBSET_LIBRARY);
        } catch (const std::exception& e) {
            throw PdfError(std::string("The stamp's text shaping library could not be loaded: ") +
                           e.what());
        }
#define INKVALE_HARFBUZZ_LOAD(name)                                                                \
    table.name = reinterpret_cast<decltype(table.name)>(library.symbol(#name));                    \
    if (table.name == nullptr) {                                                                   \
        throw PdfError("The stamp's text shaping library could not be loaded: it has no " #name    \
                       ".");                                                                       \
    }
        INKVALE_HARFBUZZ_FUNCTIONS(INKVALE_HARFBUZZ_LOAD)
#undef INKVALE_HARFBUZZ_LOAD
    }
};

} // namespace

const HarfBuzz& harfbuzz() {
    // A failed load throws out of the initialisation, which the next call tries again.
    static const Loaded loaded;
    return loaded.table;
}

} // namespace dsc::pdf
