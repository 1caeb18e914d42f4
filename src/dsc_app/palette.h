#pragma once

// The window's colours, for the widget builders and App's painting (the controllers have no
// colours: they say ok, failed or in progress). Colours are "#rrggbb" texts so they serve
// QColor and style sheets alike.

#include <optional>

namespace dsc::app {

inline constexpr const char* BRAND = "#3EB878";       // number chips, primary buttons, stripe
inline constexpr const char* BRAND_TEXT = "#2E9E63";  // the brand name in the header
inline constexpr const char* BRAND_DARK = "#33A167";  // primary buttons while pressed
inline constexpr const char* BG = "#EEF1F5";          // window and body background
inline constexpr const char* CARD_BORDER = "#DFE3E8"; // the one-pixel frame around each card
inline constexpr const char* TEXT = "#1F2937";        // titles, labels, certificate text
inline constexpr const char* OK_GREEN = "#0a7d28";    // success messages, "Connected"
inline constexpr const char* ERR_RED = "#b00020";     // errors, "Not connected", PIN warning

inline constexpr const char* WHITE = "#FFFFFF";             // card and header backgrounds
inline constexpr const char* NEUTRAL = "#555555";           // header subtitle, in-progress text
inline constexpr const char* PRODUCT_GREY = "#9aa0a6";      // "A Tallowmere Product"
inline constexpr const char* SECONDARY_BG = "#EDEFF2";      // secondary buttons
inline constexpr const char* SECONDARY_PRESSED = "#E1E4E8"; // secondary buttons while pressed
inline constexpr const char* SIGN_DISABLED = "#C9CDD4";     // the Sign button while disabled
inline constexpr const char* WARN_AMBER = "#9a5b00";        // a check's warnings, on white

// The colour of a message line: success, failure, or none for "in progress".
inline constexpr const char* message_colour(std::optional<bool> ok) {
    if (!ok.has_value()) {
        return NEUTRAL;
    }
    return *ok ? OK_GREEN : ERR_RED;
}

} // namespace dsc::app
