// The records a compiled project lives in, and the cloud slug of a program id.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.hpp"
#include "cli/error.hpp"

namespace norvane_adapters {

using norvane_cli::CliError;
using norvane_cli::CliResult;

// The version every language compiler must report, and the engine version
// that bench reports state.
inline constexpr std::string_view kRequiredCompilerVersion = nrx_base::kCompilerVersion;

namespace model {

// One effect callback found at compile time. Which members are set depends on
// the language: TypeScript sets `id` and `source`, Python `value` and
// `source`, Rust `binary`.
struct Effect {
  std::string key{};
  std::optional<std::string> id{};        // handler id inside the TypeScript compiler helper
  std::optional<nlohmann::json> value{};  // value produced at compile time
  std::optional<std::string> source{};    // callback source text
  std::optional<std::filesystem::path> binary{};  // built effect harness program
};

// One compiled program file.
struct Program {
  std::string id{};
  std::string entry{};
  std::string file{};  // relative to the project root, "/"-separated
  std::string language{};
  std::string frontend_id{};
  std::string language_semantics_version{};
  std::string source{};
  std::string artifact_json{};
  std::string artifact_hash{};
  std::string frontend_version{};
  std::vector<Effect> effects{};
};

// The cloud's lower-case name for a program id: "greetUser" is "greet-user".
// Fails when nothing of the id survives or the result starts with a digit.
CliResult<std::string> program_slug(std::string_view id);

// Whether `name` chooses the program: its id, or its slug.
bool chosen_by(const Program& program, std::string_view name);

}  // namespace model

// What a language compiler returns for one file.
struct Compiled {
  std::string artifact_json;
  std::string artifact_hash;
  std::string frontend_version;
  std::vector<model::Effect> effects;
};

}  // namespace norvane_adapters
