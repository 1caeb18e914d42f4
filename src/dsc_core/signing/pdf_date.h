#pragma once

#include <chrono>
#include <string>

namespace dsc {

// A moment as local time in the PDF date format with its UTC offset:
// "D:YYYYMMDDHHmmSS+hh'mm'" (India: ...+05'30', UTC: ...+00'00').
std::string _pdf_date(std::chrono::system_clock::time_point t);

// The same moment as "%Y-%m-%d %H:%M:%S" local time, for the visible stamp.
std::string stamp_date(std::chrono::system_clock::time_point t);

// The default stamp text: "Digitally signed by <cn>\nDate: <date>\nReason: <reason or ->", the
// name and the reason as the stamp draws them (pdf::stamp_field), each on its one line.
std::string default_stamp_text(const std::string& cn, std::chrono::system_clock::time_point t,
                               const std::string& reason);

} // namespace dsc
