// The starting files of a new project in each language.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/adapter.hpp"

namespace norvane_adapters::scaffold {

// A minimal norvane.toml naming the project and its program globs. Nothing is
// escaped: names come from `init`'s package-name rule and globs are fixed.
std::string toml_config(std::string_view name, std::span<const std::string_view> globs);

// Each returns norvane.toml, the package manifest and .env.example, then the
// example program when `example` is set.
std::vector<ScaffoldFile> typescript(std::string_view name, bool example);
std::vector<ScaffoldFile> python(std::string_view name, bool example);
std::vector<ScaffoldFile> rust(std::string_view name, bool example);

}  // namespace norvane_adapters::scaffold
