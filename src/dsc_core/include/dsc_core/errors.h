#pragma once

#include <stdexcept>
#include <string>

namespace dsc {

// Every failure the user should see. The message is finished text, ready to show unchanged
// (it may hold line feeds); nothing else is carried.
class DSCError : public std::runtime_error {
public:
    explicit DSCError(const std::string& message) : std::runtime_error(message) {}
};

} // namespace dsc
