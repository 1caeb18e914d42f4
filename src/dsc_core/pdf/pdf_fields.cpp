/*
 * Climbs from a field towards its root until an /FT name turns up.
 */
#include "pdf/pdf_fields.h"

#include <set>

namespace dsc::pdf {

std::string field_type(QPDFObjectHandle field) {
    std::set<QPDFObjGen> seen;
    for (int depth = 0; depth < 64 && field.isDictionary(); ++depth) {
        // Direct objects all share object number 0, so only indirect ones can be remembered.
        if (field.isIndirect() && !seen.insert(field.getObjGen()).second) {
            break;
        }
        if (auto ft = field.getKey("/FT"); ft.isName()) {
            return ft.getName();
        }
        field = field.getKey("/Parent");
    }
    return {};
}

} // namespace dsc::pdf
