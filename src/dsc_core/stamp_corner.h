#pragma once

// The signer's form of a stamp position the user chose.
#include "dsc_core/stamp_place.h"
#include "pdf/pdf_types.h"

namespace dsc {

pdf::StampCorner stamp_corner(StampPosition position);

} // namespace dsc
