// Which checkpoints `verify` crashes at: parsed by the grammar, used by
// `verify`, which needs nothing else of the grammar.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace norvane_cli::cli {

enum class Faults { Sample, All };

// Their names on the command line, in the order of the enumeration.
inline constexpr std::array<std::string_view, 2> kFaultsNames = {"sample", "all"};

inline std::string_view to_string(Faults faults) {
  return kFaultsNames[static_cast<std::size_t>(faults)];
}

inline std::optional<Faults> parse_faults(std::string_view word) {
  if (word == kFaultsNames[0]) return Faults::Sample;
  if (word == kFaultsNames[1]) return Faults::All;
  return std::nullopt;
}

}  // namespace norvane_cli::cli
