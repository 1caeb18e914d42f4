/*
 * Fills the function table with the addresses of the HarfBuzz linked into the program.
 */
#include "pdf/pdf_harfbuzz.h"

namespace dsc::pdf {

const HarfBuzz& harfbuzz() {
    static const HarfBuzz table = [] {
        HarfBuzz t;
#define INKVALE_HARFBUZZ_LINK(name) t.name = &::name;
        // A function HarfBuzz lacks fails the build, so no null check is needed.
        INKVALE_HARFBUZZ_FUNCTIONS(INKVALE_HARFBUZZ_LINK)
#undef INKVALE_HARFBUZZ_LINK
        return t;
    }();
    return table;
}

} // namespace dsc::pdf
