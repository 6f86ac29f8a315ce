// Text helpers shared by the command-line modules: UTF-8 checks, Unicode
// white space, reading UTF-8 files, and the byte-width / character-fill
// padding of tables.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane_cli::text {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_utf8(std::string_view bytes);

// `bytes` with every byte that starts no well-formed sequence replaced by
// U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Removes leading and trailing Unicode white space (not just ASCII); the input
// must be valid UTF-8.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);

// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);

// The whole contents of a regular file that is valid UTF-8; none on any failure.
std::optional<std::string> read_utf8_file(const std::filesystem::path& file);

// Number of code points in valid UTF-8.
std::size_t char_count(std::string_view s);

// Appends `s` to `out`, then spaces until `s` spans `width` characters.
// Callers pass a width measured in bytes, so a non-ASCII text gets more fill
// than its byte length suggests; tables and records depend on exactly that.
void append_padded(std::string& out, std::string_view s, std::size_t width);

}  // namespace norvane_cli::text
