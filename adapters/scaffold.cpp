#include "adapters/scaffold.hpp"

#include <array>

namespace norvane_adapters::scaffold {
namespace {

constexpr std::string_view kEnvExample =
    "# Local runtime used by the Norvane client while `norvane dev` is running.\n"
    "NORVANE_RUNTIME_URL=http://127.0.0.1:3477\n"
    "\n"
    "# Cloud API token. Required for `norvane --remote` and for a client with remote set.\n"
    "# Setting it does not change the local default.\n"
    "# NORVANE_TOKEN=\n";

// The project name goes between `before` and `after`.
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

constexpr std::array<std::string_view, 3> kTypeScriptGlobs = {"src/**/*.ts", "src/**/*.js",
                                                              "src/**/*.mjs"};
constexpr std::array<std::string_view, 1> kPythonGlobs = {"src/**/*.py"};
constexpr std::array<std::string_view, 1> kRustGlobs = {"src/**/*.rs"};

constexpr Layout kTypeScript = {
    kTypeScriptGlobs,
    {"package.json", "{\n  \"name\": \"", "\",\n  \"private\": true,\n  \"type\": \"module\"\n}\n"},
    "src/program.ts",
    "import { effect, waitForEvent } from '@norvane/sdk';\n"
    "\n"
    "export default async function program() {\n"
    "  const greeting = await effect('greet', () => 'hello');\n"
    "  const who = await waitForEvent('greeted');\n"
    "\n"
    "  return {\n"
    "    greeting,\n"
    "    from: who,\n"
    "  };\n"
    "}\n",
};

constexpr Layout kPython = {
    kPythonGlobs,
    {"pyproject.toml", "[project]\nname = \"",
     "\"\nversion = \"1.0.0\"\nrequires-python = \">=3.10,<3.15\"\n"
     "dependencies = [\"norvane\"]\n"},
    "src/program.py",
    "from norvane import effect, program, wait_for_event\n"
    "\n"
    "@program\n"
    "async def program():\n"
    "    greeting = await effect(\"greet\", lambda: \"hello\")\n"
    "    who = await wait_for_event(\"greeted\")\n"
    "    return {\"greeting\": greeting, \"from\": who}\n",
};

constexpr Layout kRust = {
    kRustGlobs,
    {"Cargo.toml", "[package]\nname = \"",
     "\"\nversion = \"1.0.0\"\nedition = \"2021\"\n"
     "\n"
     "[dependencies]\n"
     "# Unpublished: norvane = { path = \"../norvane-rust/crates/norvane\" }\n"
     "norvane = \"1.0.0\"\n"},
    "src/lib.rs",
    "use norvane::{effect, wait_for_event};\n"
    "\n"
    "pub async fn main() -> Result<String, String> {\n"
    "    let greeting: String = effect(\"greet\", || String::from(\"hello\")).await?;\n"
    "    let _who: String = wait_for_event(\"greeted\").await?;\n"
    "    Ok(greeting)\n"
    "}\n",
};

std::vector<ScaffoldFile> files(const Layout& layout, std::string_view name, bool example) {
  const Manifest& manifest = layout.manifest;
  std::vector<ScaffoldFile> out = {
      {"norvane.toml", toml_config(name, layout.globs)},
      {std::string(manifest.path),
       std::string(manifest.before) + std::string(name) + std::string(manifest.after)},
      {".env.example", std::string(kEnvExample)},
  };
  if (example) out.push_back({std::string(layout.example_path), std::string(layout.example)});
  return out;
}

}  // namespace

std::string toml_config(std::string_view name, std::span<const std::string_view> globs) {
  std::string text = "[project]\nname = \"";
  text += name;
  text += "\"\nprograms = [";
  for (std::size_t i = 0; i < globs.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"';
    text += globs[i];
    text += '"';
  }
  text += "]\n";
  return text;
}

std::vector<ScaffoldFile> typescript(std::string_view name, bool example) {
  return files(kTypeScript, name, example);
}
std::vector<ScaffoldFile> python(std::string_view name, bool example) {
  return files(kPython, name, example);
}
std::vector<ScaffoldFile> rust(std::string_view name, bool example) {
  return files(kRust, name, example);
}

}  // namespace norvane_adapters::scaffold
