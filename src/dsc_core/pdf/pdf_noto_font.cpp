#include "pdf/pdf_noto_font.h"

#include "dsc_platform/platform.h"
#include "pdf/pdf_cid_font.h"
#include "pdf/pdf_harfbuzz.h"
#include "pdf/pdf_syntax.h"
#include "pdf/pdf_types.h"
#include "utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>
#include <vector>

namespace dsc::pdf {

namespace {

template <auto Destroy> struct HbFree {
    template <class T> void operator()(T* p) const { (harfbuzz().*Destroy)(p); }
};
using BlobPtr = std::unique_ptr<hb_blob_t, HbFree<&HarfBuzz::hb_blob_destroy>>;
using FacePtr = std::unique_ptr<hb_face_t, HbFree<&HarfBuzz::hb_face_destroy>>;
using FontPtr = std::unique_ptr<hb_font_t, HbFree<&HarfBuzz::hb_font_destroy>>;
using BufferPtr = std::unique_ptr<hb_buffer_t, HbFree<&HarfBuzz::hb_buffer_destroy>>;
using SubsetInputPtr =
    std::unique_ptr<hb_subset_input_t, HbFree<&HarfBuzz::hb_subset_input_destroy>>;
using SubsetPlanPtr = std::unique_ptr<hb_subset_plan_t, HbFree<&HarfBuzz::hb_subset_plan_destroy>>;

struct ScriptInfo {
    Script script;
    hb_script_t hb;
    const char* language; // fixed, so shaping never follows the machine's locale
    const char* file;
};

constexpr ScriptInfo scripts[] = {
    {Script::latin, HB_SCRIPT_LATIN, "en", "NotoSans-Regular.ttf"},
    {Script::devanagari, HB_SCRIPT_DEVANAGARI, "hi", "NotoSansDevanagari-Regular.ttf"},
    {Script::bengali, HB_SCRIPT_BENGALI, "bn", "NotoSansBengali-Regular.ttf"},
    {Script::gurmukhi, HB_SCRIPT_GURMUKHI, "pa", "NotoSansGurmukhi-Regular.ttf"},
    {Script::gujarati, HB_SCRIPT_GUJARATI, "gu", "NotoSansGujarati-Regular.ttf"},
    {Script::oriya, HB_SCRIPT_ORIYA, "or", "NotoSansOriya-Regular.ttf"},
    {Script::tamil, HB_SCRIPT_TAMIL, "ta", "NotoSansTamil-Regular.ttf"},
    {Script::telugu, HB_SCRIPT_TELUGU, "te", "NotoSansTelugu-Regular.ttf"},
    {Script::kannada, HB_SCRIPT_KANNADA, "kn", "NotoSansKannada-Regular.ttf"},
    {Script::malayalam, HB_SCRIPT_MALAYALAM, "ml", "NotoSansMalayalam-Regular.ttf"},
    // Urdu's language: the letters and digits Urdu writes differently from Arabic take its forms.
    {Script::arabic, HB_SCRIPT_ARABIC, "ur", "NotoNaskhArabic-Regular.ttf"},
};

const ScriptInfo& info_of(Script script) {
    for (const auto& s : scripts) {
        if (s.script == script) {
            return s;
        }
    }
    return scripts[0]; // common and other: the Latin font
}

bool win_ansi_shows(char32_t cp) {
    std::string one;
    utf8::append(one, cp);
    return cp == '?' || cp == '\n' || cp == '\r' || to_win_ansi(one) != "?";
}

// Joiners and marks stay in their syllable's font even where that font has no glyph of
// their own; the shaper knows what to do with them.
bool stays_with_syllable(char32_t cp) {
    return cp == 0x200C || cp == 0x200D || (cp >= 0xFE00 && cp <= 0xFE0F);
}

// One font file: the face, the shaping font, and the glyphs shown in it as CIDs.
struct Face {
    const ScriptInfo* info = nullptr;
    std::vector<unsigned char> bytes;
    BlobPtr blob;
    FacePtr face;
    FontPtr font;
    CidFont glyphs{1};
    std::string resource; // "F<n>" once something is shown in it

    [[nodiscard]] bool has(char32_t cp) const {
        hb_codepoint_t g = 0;
        return harfbuzz().hb_font_get_nominal_glyph(font.get(), cp, &g) != 0;
    }
};

std::unique_ptr<Face> load_face(const ScriptInfo& info, const std::filesystem::path& folder) {
    const std::string missing = std::string("The font for ") + script_name(info.script) +
                                " text is missing: reinstall "
                                "Inkvale.";
    auto f = std::make_unique<Face>();
    f->info = &info;
    try {
        f->bytes = platform::read_file(folder / info.file);
    } catch (const std::exception&) {
        throw PdfError(missing);
    }
    f->blob.reset(harfbuzz().hb_blob_create(reinterpret_cast<const char*>(f->bytes.data()),
                                 static_cast<unsigned>(f->bytes.size()), HB_MEMORY_MODE_READONLY,
                                 nullptr, nullptr));
    f->face.reset(harfbuzz().hb_face_create(f->blob.get(), 0));
    if (harfbuzz().hb_face_get_glyph_count(f->face.get()) == 0 || harfbuzz().hb_face_get_upem(f->face.get()) == 0) {
        throw PdfError(missing);
    }
    f->font.reset(harfbuzz().hb_font_create(f->face.get()));
    const auto upem = static_cast<int>(harfbuzz().hb_face_get_upem(f->face.get()));
    harfbuzz().hb_font_set_scale(f->font.get(), upem, upem);
    f->glyphs = CidFont(1000.0 / upem);
    return f;
}

// A stretch of text in one face and one direction. A line's segments are in the order they are
// drawn, left to right; a right-to-left segment's text is in reading order, and shaping draws
// it from its end.
struct Segment {
    Face* face;
    std::u32string text;
    bool rtl = false;
};

class NotoFonts final : public StampFont {
public:
    NotoFonts(const std::set<Script>& needed, const std::filesystem::path& folder) {
        // The scripts' own fonts first, so a missing one is the one named.
        std::vector<std::unique_ptr<Face>> own;
        own.reserve(needed.size());
        for (Script s : needed) {
            own.push_back(load_face(info_of(s), folder));
        }
        faces_.push_back(load_face(info_of(Script::latin), folder));
        std::move(own.begin(), own.end(), std::back_inserter(faces_));
    }

    double measure(std::string_view utf8) override {
        double w = 0;
        for (const auto& seg : segments(utf8)) {
            for (const auto& g : shape(seg)) {
                w += g.advance * seg.face->glyphs.per_unit();
            }
        }
        return w;
    }

    std::vector<TextPiece> encode(std::string_view utf8) override {
        std::vector<TextPiece> pieces;
        const std::vector<Segment> segs = segments(utf8);
        const bool any_rtl =
            std::any_of(segs.begin(), segs.end(), [](const Segment& s) { return s.rtl; });
        for (const auto& seg : segs) {
            Face& f = *seg.face;
            if (f.resource.empty()) {
                f.resource = "F" + std::to_string(++used_);
            }
            const size_t first = pieces.size();
            f.glyphs.show(shape(seg), f.resource, pieces);
            if (pieces.size() == first) {
                continue;
            }
            if (seg.rtl) {
                for (size_t i = first; i < pieces.size(); ++i) {
                    pieces[i].rtl = true;
                }
            } else if (any_rtl) {
                // Beside right-to-left text, each left-to-right stretch has its own span.
                std::string text;
                for (char32_t cp : seg.text) {
                    utf8::append(text, cp);
                }
                pieces[first].actual = text;
                pieces.back().span_end = true;
            }
        }
        return pieces;
    }

    [[nodiscard]] bool needs_actual_text() const override { return true; }

    // Whether every character of `utf8` has a glyph in these fonts (none becomes '?').
    bool shows_all(std::string_view utf8) {
        bool all = true;
        (void)segments(utf8, &all);
        return all;
    }

    std::string resources(ObjectSink& sink) override {
        std::vector<Face*> used;
        for (auto& f : faces_) {
            if (!f->resource.empty()) {
                used.push_back(f.get());
            }
        }
        std::sort(used.begin(), used.end(), [](const Face* a, const Face* b) {
            return std::stoi(a->resource.substr(1)) < std::stoi(b->resource.substr(1));
        });
        std::string entries;
        for (Face* f : used) {
            entries += (entries.empty() ? "/" : " /") + f->resource + " " +
                       std::to_string(embed(*f, sink)) + " 0 R";
        }
        return entries;
    }

private:
    std::vector<std::unique_ptr<Face>> faces_; // the Latin font first
    int used_ = 0;

    Face* face_for(Script s) {
        const ScriptInfo& info = info_of(s);
        for (auto& f : faces_) {
            if (f->info == &info) {
                return f.get();
            }
        }
        return faces_.front().get();
    }

    // The text cut into script runs, each run into stretches its own font shows and stretches
    // of characters only the Latin font has; what no font has becomes '?' in the Latin font
    // (and `all`, when given, false). A right-to-left run's stretches come in the order they are
    // drawn (drawing_order).
    std::vector<Segment> segments(std::string_view utf8, bool* all = nullptr) {
        const std::u32string text = utf8::decode(utf8);
        std::vector<Segment> out;
        Face* latin = faces_.front().get();
        for (const auto& run : script_runs(text)) {
            Face* own = face_for(run.script);
            const std::vector<DirectedRun> order =
                is_rtl(run.script) ? drawing_order(text, run.begin, run.end)
                                   : std::vector<DirectedRun>{{run.begin, run.end, false}};
            for (const DirectedRun& st : order) {
                std::vector<Segment> pieces;
                for (size_t i = st.begin; i < st.end; ++i) {
                    char32_t cp = text[i] == U'\t' ? U' ' : text[i];
                    Face* f = own;
                    if (!own->has(cp) && !stays_with_syllable(cp)) {
                        f = latin;
                        if (!latin->has(cp)) {
                            cp = U'?';
                            if (all != nullptr) {
                                *all = false;
                            }
                        }
                    }
                    if (pieces.empty() || pieces.back().face != f) {
                        pieces.push_back({f, {}, st.rtl});
                    }
                    pieces.back().text += cp;
                }
                // Right to left, the font changes come from the right too.
                if (st.rtl) {
                    std::reverse(pieces.begin(), pieces.end());
                }
                std::move(pieces.begin(), pieces.end(), std::back_inserter(out));
            }
        }
        return out;
    }

    static std::vector<ShapedGlyph> shape(const Segment& seg) {
        BufferPtr buf(harfbuzz().hb_buffer_create());
        harfbuzz().hb_buffer_add_utf32(buf.get(), reinterpret_cast<const uint32_t*>(seg.text.data()),
                            static_cast<int>(seg.text.size()), 0,
                            static_cast<int>(seg.text.size()));
        harfbuzz().hb_buffer_set_direction(buf.get(),
                                           seg.rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        harfbuzz().hb_buffer_set_script(buf.get(), seg.face->info->hb);
        harfbuzz().hb_buffer_set_language(buf.get(), harfbuzz().hb_language_from_string(seg.face->info->language, -1));
        harfbuzz().hb_shape(seg.face->font.get(), buf.get(), nullptr, 0);
        unsigned n = 0;
        const hb_glyph_info_t* info = harfbuzz().hb_buffer_get_glyph_infos(buf.get(), &n);
        const hb_glyph_position_t* pos = harfbuzz().hb_buffer_get_glyph_positions(buf.get(), &n);
        // A cluster runs from its start to the next cluster's start in the text; glyphs come
        // in drawing order, so right to left the clusters decrease.
        std::vector<unsigned> starts;
        starts.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            starts.push_back(info[i].cluster);
        }
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        std::vector<ShapedGlyph> out;
        out.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            ShapedGlyph g{
                info[i].codepoint, {}, pos[i].x_advance, pos[i].x_offset, pos[i].y_offset};
            // The cluster's text goes on its first glyph drawn.
            if (i == 0 || info[i].cluster != info[i - 1].cluster) {
                const auto next = std::upper_bound(starts.begin(), starts.end(), info[i].cluster);
                const size_t end = next == starts.end() ? seg.text.size() : *next;
                const size_t begin = std::min<size_t>(info[i].cluster, seg.text.size());
                g.text = seg.text.substr(begin, std::max(begin, end) - begin);
            }
            out.push_back(std::move(g));
        }
        return out;
    }

    // The face's used glyphs as a subset font and the Type 0 font around it; answers the
    // Type 0 font's object number.
    static long long embed(const Face& f, ObjectSink& sink) {
        SubsetInputPtr input(harfbuzz().hb_subset_input_create_or_fail());
        if (!input) {
            throw PdfError("There is not enough memory to embed the stamp's font.");
        }
        hb_set_t* kept = harfbuzz().hb_subset_input_glyph_set(input.get());
        harfbuzz().hb_set_add(kept, 0);
        for (const auto& c : f.glyphs.cids()) {
            harfbuzz().hb_set_add(kept, c.gid);
        }
        // A PDF reader draws glyphs by number: the shaping and layout tables stay behind, and
        // so do the hinting programs (about 4 KB a font; readers draw small text without them).
        harfbuzz().hb_subset_input_set_flags(input.get(), HB_SUBSET_FLAGS_NO_HINTING);
        hb_set_t* drop = harfbuzz().hb_subset_input_set(input.get(), HB_SUBSET_SETS_DROP_TABLE_TAG);
        for (const char* tag : {"GSUB", "GPOS", "GDEF", "BASE", "JSTF", "MATH", "DSIG"}) {
            harfbuzz().hb_set_add(drop, harfbuzz().hb_tag_from_string(tag, 4));
        }
        SubsetPlanPtr plan(harfbuzz().hb_subset_plan_create_or_fail(f.face.get(), input.get()));
        FacePtr subset_face(plan ? harfbuzz().hb_subset_plan_execute_or_fail(plan.get()) : nullptr);
        if (!subset_face) {
            throw PdfError(std::string("Could not embed the stamp's font for ") +
                           script_name(f.info->script) + " text.");
        }
        FontSubset subset;
        subset.stem = std::filesystem::path(f.info->file).stem().string();
        BlobPtr blob(harfbuzz().hb_face_reference_blob(subset_face.get()));
        unsigned size = 0;
        const char* data = harfbuzz().hb_blob_get_data(blob.get(), &size);
        subset.file.assign(data, size);
        const hb_map_t* new_gid = harfbuzz().hb_subset_plan_old_to_new_glyph_mapping(plan.get());
        for (const auto& c : f.glyphs.cids()) {
            subset.gids.push_back(harfbuzz().hb_map_get(new_gid, c.gid));
        }

        hb_font_extents_t ext{};
        harfbuzz().hb_font_get_h_extents(f.font.get(), &ext);
        hb_position_t cap = 0;
        if (harfbuzz().hb_ot_metrics_get_position(f.font.get(), HB_OT_METRICS_TAG_CAP_HEIGHT, &cap) == 0) {
            cap = ext.ascender;
        }
        subset.ascent = ext.ascender;
        subset.descent = ext.descender;
        subset.cap_height = cap;
        BlobPtr head(harfbuzz().hb_face_reference_table(f.face.get(), HB_TAG('h', 'e', 'a', 'd')));
        unsigned head_size = 0;
        const auto* h =
            reinterpret_cast<const unsigned char*>(harfbuzz().hb_blob_get_data(head.get(), &head_size));
        auto s16 = [h, head_size](unsigned at) -> double {
            if (at + 2 > head_size) {
                return 0;
            }
            return static_cast<int16_t>(static_cast<uint16_t>((h[at] << 8) | h[at + 1]));
        };
        subset.bbox = {s16(36), s16(38), s16(40), s16(42)};
        return write_cid_font(f.glyphs, subset, sink);
    }
};

} // namespace

namespace {

// What a text needs beyond WinAnsi Helvetica: the scripts with fonts of their own, and the
// characters WinAnsi cannot show.
struct Needs {
    std::set<Script> scripts;
    std::vector<char32_t> beyond;
};

Needs needs_of(std::string_view text) {
    Needs n;
    for (char32_t cp : utf8::decode(text)) {
        const Script s = script_of(cp);
        if (has_own_font(s)) {
            n.scripts.insert(s);
        }
        if (!win_ansi_shows(cp)) {
            n.beyond.push_back(cp);
        }
    }
    return n;
}

} // namespace

std::unique_ptr<StampFont> stamp_font_for(std::string_view text,
                                          const std::filesystem::path& folder) {
    const Needs needs = needs_of(text);
    if (needs.beyond.empty()) {
        return std::make_unique<HelveticaWinAnsi>();
    }
    if (needs.scripts.empty()) {
        // Only the Latin font could help: embed it when it shows something WinAnsi cannot.
        const auto latin = load_face(info_of(Script::latin), folder);
        if (std::none_of(needs.beyond.begin(), needs.beyond.end(),
                         [&latin](char32_t cp) { return latin->has(cp); })) {
            return std::make_unique<HelveticaWinAnsi>();
        }
    }
    return std::make_unique<NotoFonts>(needs.scripts, folder);
}

bool win_ansi_shows_all(std::string_view text) {
    return needs_of(text).beyond.empty();
}

bool stamp_shows_all(std::string_view text, const std::filesystem::path& folder) {
    const Needs needs = needs_of(text);
    if (needs.beyond.empty()) {
        return true;
    }
    try {
        // The fonts stamp_font_for would choose show what these show: Helvetica only when the
        // Latin font shows nothing beyond it, and then nothing of that shows either.
        NotoFonts fonts(needs.scripts, folder);
        return fonts.shows_all(text);
    } catch (const PdfError&) {
        // A missing font file is the signature's to report, in its own words.
        return true;
    }
}

} // namespace dsc::pdf
