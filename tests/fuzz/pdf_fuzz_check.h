#pragma once

// The fuzzer's check of a signed result, apart because it includes qpdf (built as C++17).
#include <cstddef>

// Aborts unless `pdf` opens with qpdf (recovery off, no warnings) and its newest form field
// holds a signature dictionary with /Contents.
void check_signed_readable(const unsigned char* pdf, size_t size);
