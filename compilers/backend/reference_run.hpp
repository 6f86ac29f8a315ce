// For the differential tests of the helpers: a program run by the language
// itself (node, python3, or rustc's build of it), its output line by line.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace nrx_backend::reference
