#pragma once

// HarfBuzz's shaping and subsetting for the stamp's Noto fonts, reached through a table of its
// functions, so that a program that signs with a Latin stamp (most invoices) never loads it.
// On Linux the table is filled from the system's libharfbuzz-subset the first time a stamp needs
// it (pdf_harfbuzz_loaded.cpp): the library and what it brings (FreeType, GLib, Graphite2, PNG,
// Brotli) no longer load before main. The Windows build links its own HarfBuzz, built without
// those, and fills the table with it (pdf_harfbuzz_linked.cpp). Only pdf_noto_font.cpp calls it,
// and pdf_stamp_text.cpp for the Unicode categories of text beyond what Helvetica shows.
#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>

namespace dsc::pdf {

#define INKVALE_HARFBUZZ_FUNCTIONS(F)                                                              \
    F(hb_blob_create)                                                                              \
    F(hb_blob_destroy)                                                                             \
    F(hb_blob_get_data)                                                                            \
    F(hb_buffer_add_utf32)                                                                         \
    F(hb_buffer_create)                                                                            \
    F(hb_buffer_destroy)                                                                           \
    F(hb_buffer_get_glyph_infos)                                                                   \
    F(hb_buffer_get_glyph_positions)                                                               \
    F(hb_buffer_set_direction)                                                                     \
    F(hb_buffer_set_language)                                                                      \
    F(hb_buffer_set_script)                                                                        \
    F(hb_face_create)                                                                              \
    F(hb_face_destroy)                                                                             \
    F(hb_face_get_glyph_count)                                                                     \
    F(hb_face_get_upem)                                                                            \
    F(hb_face_reference_blob)                                                                      \
    F(hb_face_reference_table)                                                                     \
    F(hb_font_create)                                                                              \
    F(hb_font_destroy)                                                                             \
    F(hb_font_get_h_extents)                                                                       \
    F(hb_font_get_nominal_glyph)                                                                   \
    F(hb_font_set_scale)                                                                           \
    F(hb_language_from_string)                                                                     \
    F(hb_map_get)                                                                                  \
    F(hb_ot_metrics_get_position)                                                                  \
    F(hb_set_add)                                                                                  \
    F(hb_shape)                                                                                    \
    F(hb_subset_input_create_or_fail)                                                              \
    F(hb_subset_input_destroy)                                                                     \
    F(hb_subset_input_glyph_set)                                                                   \
    F(hb_subset_input_set)                                                                         \
    F(hb_subset_input_set_flags)                                                                   \
    F(hb_subset_plan_create_or_fail)                                                               \
    F(hb_subset_plan_destroy)                                                                      \
    F(hb_subset_plan_execute_or_fail)                                                              \
    F(hb_subset_plan_old_to_new_glyph_mapping)                                                     \
    F(hb_tag_from_string)                                                                          \
    F(hb_unicode_funcs_get_default)                                                                \
    F(hb_unicode_general_category)

// The functions pdf_noto_font.cpp calls, by their own names.
struct HarfBuzz {
// NOLINTNEXTLINE(bugprone-macro-parentheses): a function's name, not an expression
#define INKVALE_HARFBUZZ_MEMBER(name) decltype(&::name) name = nullptr;
    INKVALE_HARFBUZZ_FUNCTIONS(INKVALE_HARFBUZZ_MEMBER)
#undef INKVALE_HARFBUZZ_MEMBER
};

// The table, complete. Loaded once, on the first call; throws PdfError ("The stamp's text
// shaping library could not be loaded: ...") when the library or one of its functions is
// missing, so that the signature is refused before the token is asked for anything. Thread-safe.
const HarfBuzz& harfbuzz();

} // namespace dsc::pdf
