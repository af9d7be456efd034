// UTF-8 validation and repair, and Unicode White_Space trimming.
#pragma once

#include <string>
#include <string_view>

namespace vornell {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The bytes with every byte that does not begin a valid sequence replaced by
// U+FFFD, so texts taken from outside (archive names, paths) can be shown and
// written as JSON. Valid input comes back unchanged.
std::string replace_invalid_utf8(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// Remove White_Space characters from the ends. The input is decoded as UTF-8;
// bytes that do not decode are never trimmed.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

}  // namespace vornell
