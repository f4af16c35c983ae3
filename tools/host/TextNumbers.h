// Strict number parsing for options and commands: the whole text must be the
// number, so "12x" or "" is an error instead of a silent 12 or 0.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelvo::host {

// A decimal integer in [min, max]; false otherwise.
bool ParseInteger(std::string_view text, int64_t min, int64_t max, int64_t* value);

// A decimal float ("0.5", "-1e3", "nan", "inf" included); false otherwise.
bool ParseFloat(std::string_view text, float* value);

// A finite, non-negative number of seconds; false otherwise.
bool ParseSeconds(std::string_view text, double* value);

}  // namespace zelvo::host
