// The starting files of a new project; each language's layout sits in its
// adapter's folder.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/adapter.hpp"

namespace norvane_adapters::scaffold {

// The package manifest; the project name goes between `before` and `after`.
struct Manifest {
  std::string_view path;
  std::string_view before;
  std::string_view after;
};

struct Layout {
  std::span<const std::string_view> globs;
  Manifest manifest;
  std::string_view example_path;
  std::string_view example;
};

// A minimal norvane.toml naming the project and its program globs. Nothing is
// escaped: names come from `init`'s package-name rule and globs are fixed.
std::string toml_config(std::string_view name, std::span<const std::string_view> globs);

// norvane.toml, the package manifest and .env.example, then the example
// program when `example` is set.
std::vector<ScaffoldFile> files(const Layout& layout, std::string_view name, bool example);

}  // namespace norvane_adapters::scaffold
