#pragma once

// How the checker's files read a PDF with qpdf: from memory, read only, with warnings off and no
// recovery (a file a reader must repair is damaged, not signed); entries read without qpdf's
// warnings; the walk of the form's field tree; and qpdf's failures as the sentences a person
// reads. Free of C++20: it is built with qpdf's headers (see pdf/pdf_types.h).
#include "pdf/pdf_file_tail.h"
#include "pdf/pdf_types.h"

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <algorithm>
#include <cstddef>
#include <new>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dsc::verify {

inline constexpr const char* msg_password =
    "The PDF is protected by a password, so its signatures cannot be read.";

// Most objects one walk of a field's appearance or of /DSS visits.
inline constexpr size_t max_walk = 200000;

// o[k], or null when `o` is not a dictionary (qpdf would warn, and warnings mean damage).
inline QPDFObjectHandle key(QPDFObjectHandle o, const char* k) {
    return o.isDictionary() ? o.getKey(k) : QPDFObjectHandle::newNull();
}

// The name or the text (UTF-8) `o` holds; empty when it holds none.
inline std::string name_of(QPDFObjectHandle o) {
    return o.isName() ? o.getName() : std::string();
}

inline std::string text_of(QPDFObjectHandle o) {
    return o.isString() ? o.getUTF8Value() : std::string();
}

// Opens `s` (which must outlive `q`) in `q`; throws what qpdf throws.
inline void open_memory(QPDF& q, std::string_view s, const char* description) {
    q.setSuppressWarnings(true);
    q.setAttemptRecovery(false);
    q.processMemoryFile(description, s.data(), s.size());
}

// Calls `visit(field, full_name)` for every node of the form's field tree, parents first.
template <typename Visit> void walk_fields(const QPDFObjectHandle& root, Visit visit) {
    auto fields = key(key(root, "/AcroForm"), "/Fields");
    if (!fields.isArray()) {
        return;
    }
    std::set<QPDFObjGen> seen;
    struct Item {
        QPDFObjectHandle node;
        std::string prefix;
        int depth;
    };
    std::vector<Item> todo;
    for (auto& f : fields.getArrayAsVector()) {
        todo.push_back({f, {}, 0});
    }
    // Depth first, in the order of the arrays.
    std::reverse(todo.begin(), todo.end());
    size_t visited = 0;
    while (!todo.empty() && visited < max_walk) {
        Item item = std::move(todo.back());
        todo.pop_back();
        if (!item.node.isDictionary() || item.depth > 64 ||
            (item.node.isIndirect() && !seen.insert(item.node.getObjGen()).second)) {
            continue;
        }
        ++visited;
        std::string name = item.prefix;
        if (auto t = item.node.getKey("/T"); t.isString()) {
            if (!name.empty()) {
                name += ".";
            }
            name += t.getUTF8Value();
        }
        visit(item.node, name);
        auto kids = item.node.getKey("/Kids");
        if (kids.isArray()) {
            auto list = kids.getArrayAsVector();
            for (auto it = list.rbegin(); it != list.rend(); ++it) {
                todo.push_back({*it, name, item.depth + 1});
            }
        }
    }
}

// Turns qpdf's failures into the sentences a person reads.
template <typename Fn> auto with_pdf_errors(Fn fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const pdf::PdfError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const QPDFExc& e) {
        if (e.getErrorCode() == qpdf_e_password) {
            throw pdf::PdfError(msg_password);
        }
        throw pdf::PdfError(pdf::msg_damaged);
    } catch (const std::exception&) {
        throw pdf::PdfError(pdf::msg_damaged);
    }
}

} // namespace dsc::verify
