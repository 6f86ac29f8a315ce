// `norvane init`: a new project in the current directory, from the chosen
// language adapter's scaffold.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "adapters/registry.hpp"
#include "cli/error.hpp"

namespace norvane_app::init {

using norvane_cli::CliResult;


// Asks for what the options leave open only when standard input and output
// are both terminals; otherwise every choice takes its default.
CliResult<> init(bool force, const std::optional<std::string>& language,
                 const std::optional<std::string>& name, std::optional<bool> example);

// Writes `text` to standard output and reads one line (with its line end;
// empty at end of input).
CliResult<std::string> prompt(std::string_view text);

// The language id that `text` names, by id or alias, in any case and with
// surrounding white space.
CliResult<std::string> parse_language(std::string_view text);

// The adapters, with no helper program located: `init` runs none.
norvane_adapters::Registry language_registry();

// The project name: lower-case ASCII letters, digits and "-", starting with
// a letter; from `name`, else from the directory's name.
std::string package_name(const std::filesystem::path& dir, const std::optional<std::string>& name);

}  // namespace norvane_app::init
