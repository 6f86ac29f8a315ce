/*
 * Fills the shared scaffold layout for Rust projects: program globs under src, a Cargo.toml whose
 * package name is spliced between two fixed halves, and a src/lib.rs example that awaits one
 * effect and then one event.
 */
#include "adapters/rust/adapter.hpp"

#include <array>

#include "adapters/scaffold.hpp"

namespace norvane_adapters {
namespace {

using scaffold::Layout;

constexpr std::array<std::string_view, 1> kRustGlobs = {"src/**/*.rs"};

// The project name goes between the second and third strings, so "demo-app" yields name =
// "demo-app" followed by the version and edition lines.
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

}  // namespace

std::optional<std::vector<ScaffoldFile>> RustAdapter::scaffold(std::string_view name,
                                                               bool example) const {
  // The generic builder adds norvane.toml and .env.example around this layout.
  return scaffold::files(kRust, name, example);
}

}  // namespace norvane_adapters
