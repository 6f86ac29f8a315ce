// White space as Unicode defines it, for text that arrives from outside, and
// the lines of a text.
#pragma once

#include <string_view>
#include <vector>

namespace nrx_base::text {

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

// Without the white space at both ends, or at the end only. Only well-formed
// characters count as white space; the rest of the text is kept as it is.
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);

// The runs of text between runs of white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);

// The lines of the text, without their '\n'. A final '\n' ends the last line
// rather than starting an empty one; empty lines between are kept.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace nrx_base::text
