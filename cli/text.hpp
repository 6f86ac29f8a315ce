// Text helpers shared by the command-line modules: UTF-8 checks, Unicode
// white space, whole files (from the system layer), and the byte-width /
// character-fill padding of tables.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "system/fd.hpp"
#include "system/files.hpp"

namespace norvane_cli::text {

// The shared white-space helpers. Only well-formed characters count as white space.
using nrx_base::text::split_whitespace;
using nrx_base::text::trim;
using nrx_base::text::trim_end;

// Whole files and descriptors, from the system layer.
using norvane_system::paths::read_file;
using norvane_system::paths::read_to_end;
using norvane_system::paths::read_utf8_file;
using norvane_system::paths::write_all;
using norvane_system::paths::write_file;

// Number of code points in valid UTF-8.
std::size_t char_count(std::string_view s);

// Appends `s` to `out`, then spaces until `s` spans `width` characters.
// Callers pass a width measured in bytes, so a non-ASCII text gets more fill
// than its byte length suggests; tables and records depend on exactly that.
void append_padded(std::string& out, std::string_view s, std::size_t width);

}  // namespace norvane_cli::text
