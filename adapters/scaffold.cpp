/*
 * Builds a new project's starting files from a language Layout: a norvane.toml listing the program
 * globs, the package manifest with the project name spliced in, a shared .env.example, and
 * optionally the example program.
 */
#include "adapters/scaffold.hpp"

namespace norvane_adapters::scaffold {
namespace {

constexpr std::string_view kEnvExample =
    "# Local runtime used by the Norvane client while `norvane dev` is running.\n"
    "NORVANE_RUNTIME_URL=http://127.0.0.1:3477\n"
    "\n"
    "# Cloud API token. Required for `norvane --remote` and for a client with remote set.\n"
    "# Setting it does not change the local default.\n"
    "# NORVANE_TOKEN=\n";

}  // namespace

std::string toml_config(std::string_view name, std::span<const std::string_view> globs) {
  std::string text = "[project]\nname = \"";
  text += name;
  text += "\"\nprograms = [";
  for (std::size_t i = 0; i < globs.size(); ++i) {
    // A separator goes before every glob but the first, so an empty span gives programs = [].
    if (i > 0) text += ", ";
    text += '"';
    text += globs[i];
    text += '"';
  }
  text += "]\n";
  return text;
}

std::vector<ScaffoldFile> files(const Layout& layout, std::string_view name, bool example) {
  const Manifest& manifest = layout.manifest;
  std::vector<ScaffoldFile> out = {
      {"norvane.toml", toml_config(name, layout.globs)},
      {std::string(manifest.path),
       std::string(manifest.before) + std::string(name) + std::string(manifest.after)},
      {".env.example", std::string(kEnvExample)},
  };
  // The example is appended last, so the first three files match with or without it.
  if (example) out.push_back({std::string(layout.example_path), std::string(layout.example)});
  return out;
}

}  // namespace norvane_adapters::scaffold
