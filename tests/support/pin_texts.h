#pragma once

// The texts a user reads about the token's PIN, written out once for the tests that expect them
// (the login, the signature PIN, the token's PIN flags).
namespace testsupport::pin_text {

inline constexpr const char* wrong =
    "Incorrect password (PIN). Enter the correct PIN and try again.";
inline constexpr const char* few_attempts =
    "Careful: the token reports that few PIN attempts are left. A few more wrong PINs lock it.";
inline constexpr const char* final_try =
    "Careful: one more wrong PIN locks the token. Check the PIN before you type it.";
inline constexpr const char* locked =
    "The token is LOCKED!\nToo many wrong PIN attempts. You now need to unlock it with the PUK "
    "using your token utility (e.g. the ePass/ProxKey tool), otherwise the DSC must be "
    "re-issued.";
inline constexpr const char* to_be_changed =
    "The token asks for a new PIN: change it with the token vendor's utility first.";

} // namespace testsupport::pin_text
