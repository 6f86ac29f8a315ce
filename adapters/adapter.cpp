#include "adapters/adapter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace norvane_adapters {
namespace adapter {

bool matches_extension(std::string_view file, std::span<const std::string_view> extensions) {
  const std::size_t dot = file.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? file : file.substr(dot + 1);
  return std::ranges::find(extensions, last) != extensions.end();
}

CliResult<> compare_version(LanguageAdapter& adapter, std::string_view file) {
  const auto version = adapter.version();
  if (!version) return std::unexpected(version.error());
  if (version->empty()) return {};
  // Byte for byte: a stray blank or line end is a different version.
  constexpr std::array<std::string_view, 3> kChecked = {"typescript", "python", "rust"};
  const bool checked = std::ranges::find(kChecked, adapter.language_id()) != kChecked.end();
  if (checked && *version == kRequiredCompilerVersion) return {};
  return std::unexpected(versions::mismatch(adapter.language_id(), *version, file));
}

CliError missing_rust_compiler() {
  return CliError("Rust compiler unavailable")
      .detail("Reason", "The Rust compiler binary was not found.")
      .hint(std::string(kRustCompilerHint));
}

}  // namespace adapter

namespace versions {

CliError mismatch(std::string_view language_id, std::string_view found, std::string_view file) {
  if (language_id == "rust") {
    return CliError("Rust compiler version mismatch")
        .message(fmt::format("This CLI requires Rust compiler {}.", kRequiredCompilerVersion))
        .detail("File", std::string(file))
        .detail("Found", std::string(found));
  }
  if (language_id == "python") {
    return CliError("Python compiler version mismatch")
        .message(fmt::format(
            "This CLI requires Python compiler {}, installed with the norvane authoring package.",
            kRequiredCompilerVersion))
        .detail("File", std::string(file))
        .detail("Found", std::string(found))
        .detail("Install", "python3 -m pip install norvane");
  }
  return CliError("TypeScript compiler version mismatch")
      .message(fmt::format("This CLI requires TypeScript compiler {}.", kRequiredCompilerVersion))
      .detail("Found", std::string(found));
}

}  // namespace versions
}  // namespace norvane_adapters
