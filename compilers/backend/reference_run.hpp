// For the differential tests of the helpers: a program run by the language
// itself (node, python3, or rustc's build of it), its output line by line,
// and the engine's lines compared with it. Each side prints a line per
// case: `n` and a number, `s` and a string, `l` and a list's lines between
// bars, and so on.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "system/files.hpp"
#include "system/process.hpp"

namespace nrx_backend::reference {

// None when the language's tool is not on this machine.
inline std::optional<std::vector<std::string>> reference_output(std::string_view lang, const std::string& program) {
  // A tool that stops reading its program early must not end the test.
  signal(SIGPIPE, SIG_IGN);
  norvane_system::paths::TempDir dir;
  std::expected<norvane_system::paths::CommandOutput, std::error_code> output;
  if (lang == "ts") {
    output = norvane_system::paths::command_output("node", std::vector<std::string>{"-"}, program);
  } else if (lang == "py") {
    output = norvane_system::paths::command_output("python3", std::vector<std::string>{"-"}, program);
  } else {
    std::ofstream(dir.file("main.rs")) << program;
    auto built = norvane_system::paths::command_output(
        "rustc", std::vector<std::string>{"-O", "-o", dir.file("main"), dir.file("main.rs")}, "");
    if (!built) return std::nullopt;
    EXPECT_TRUE(built->status.success()) << built->standard_error << program;
    output = norvane_system::paths::command_output(dir.file("main"), std::vector<std::string>{}, "");
  }
  if (!output) return std::nullopt;
  EXPECT_TRUE(output->status.success()) << output->standard_error;
  std::vector<std::string> lines;
  std::istringstream text(output->standard_output);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// The tool that runs a language's reference program.
inline std::string_view tool_of(std::string_view lang) {
  return lang == "rust" ? "rustc" : lang == "py" ? "python3" : "node";
}

// NaN and the infinities as the language writes them; none for a finite x.
inline std::optional<std::string> special_literal(double x, std::string_view lang) {
  if (std::isnan(x)) return lang == "py" ? "float('nan')" : lang == "rust" ? "f64::NAN" : "NaN";
  if (!std::isinf(x)) return std::nullopt;
  std::string inf = lang == "py" ? "float('inf')" : lang == "rust" ? "f64::INFINITY" : "Infinity";
  return x < 0 ? "-" + inf : inf;
}

// Two numbers' texts that read as the same double, NaN as NaN.
inline bool same_number(const std::string& a, const std::string& b) {
  double x = std::strtod(a.c_str(), nullptr), y = std::strtod(b.c_str(), nullptr);
  return (std::isnan(x) && std::isnan(y)) || std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
}

// Whether the engine's line says what the language's does: numbers by
// their value, lists item by item, anything else as text.
inline bool same_line(const std::string& engine, const std::string& language) {
  if (engine.starts_with('n') && language.starts_with('n')) return same_number(engine.substr(1), language.substr(1));
  if (engine.starts_with('l') && language.starts_with('l')) {
    std::vector<std::string> a, b;
    std::istringstream x(engine.substr(1)), y(language.substr(1));
    for (std::string item; std::getline(x, item, '|');) a.push_back(item);
    for (std::string item; std::getline(y, item, '|');) b.push_back(item);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_line(a[i], b[i])) return false;
    }
    return true;
  }
  return engine == language;
}

// One row of a table run in the engine: its line for each case, and each
// case's call as the language writes it, named when the two disagree.
struct EngineLines {
  std::vector<std::string> lines;
  std::vector<std::string> calls;
};

// The engine's lines of every row against the language's, which hold a
// line per case of every row, in the same order.
inline void expect_same_lines(const std::vector<EngineLines>& rows, const std::vector<std::string>& language) {
  std::size_t at = 0;
  for (const EngineLines& row : rows) {
    ASSERT_EQ(row.lines.size(), row.calls.size()) << (row.calls.empty() ? "" : row.calls.front());
    for (std::size_t k = 0; k < row.lines.size(); ++k, ++at) {
      ASSERT_LT(at, language.size());
      EXPECT_TRUE(same_line(row.lines[k], language[at]))
          << row.calls[k] << ": engine " << row.lines[k] << ", language " << language[at];
    }
  }
  EXPECT_EQ(at, language.size());
}

}  // namespace nrx_backend::reference
