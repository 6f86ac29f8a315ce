// The effect harness of a Rust program: a generated crate under
// `<root>/.norvane/effects/<program id>` that holds every effect body as a
// function, built with `cargo` as a native program that runs one effect per
// start and, for deployment, as a WebAssembly module.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/model.hpp"
#include "rust_extract/extract.hpp"

namespace norvane_adapters::rust_harness {

using norvane_rust_extract::Capture;
using norvane_rust_extract::Closure;
using norvane_rust_extract::Extraction;

// A stretch of `src/handlers.rs` copied from the program: what cargo finds
// there is at the program's place.
struct Segment {
  std::size_t line = 0;    // where it starts in handlers.rs, from 1
  std::size_t column = 0;  // the column its first line starts at there
  std::size_t program_line = 0;
  std::size_t program_column = 0;
  std::size_t lines = 0;  // how many lines follow its first
};

// The four generated texts, in the order they are written and hashed, and
// where the program's text sits in handlers.rs.
struct HarnessFiles {
  std::string cargo_toml;
  std::string main_rs;
  std::string lib_rs;
  std::string handlers_rs;
  std::vector<Segment> segments;
};

struct HarnessBuild {
  std::vector<model::Effect> effects;             // in source order, each naming the native program
  std::optional<std::vector<std::uint8_t>> wasm;  // the module, when it was asked for
};

// True when `path` is `base` or lies below it, compared component by component.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& base);

// Where the user's Cargo.toml for `file` may be, nearest first: one in each
// directory from the file's own up to `root`, never above it.
std::vector<std::filesystem::path> manifests_upward(const std::filesystem::path& root,
                                                    const std::filesystem::path& file);

// What the harness needs of one program's source: its effect scan.
struct Scan {
  Extraction extraction;
  std::string source;  // whose lines a build error shows
};

// Scans `source` for the harness.
Scan scan(std::string_view source);

// Writes the harness crate of one program's scanned effects and builds it:
// natively unless nothing changed since the last build, and for WebAssembly
// (always) when `wasm` is set. A program without effects writes nothing.
CliResult<HarnessBuild> build_effects(const std::filesystem::path& root,
                                      std::string_view program_id, std::string_view file,
                                      const Scan& scan, bool wasm);
// The same, scanning `source` first.
CliResult<HarnessBuild> build_effects(const std::filesystem::path& root,
                                      std::string_view program_id, std::string_view file,
                                      std::string_view source, bool wasm);

// The generated texts for the scanned effects. Of `dependencies` (lines
// copied from the user's manifest, each ended by a newline) only those of
// crates the effects name are kept: one they do not use cannot break their
// build.
HarnessFiles harness_files(const Extraction& extraction, std::string_view dependencies);

// The dependency lines of the user's manifest nearest to `file` within
// `root`, relative paths rewritten to point from `crate_dir`; empty when there
// is no manifest or it cannot be read.
std::string copied_dependencies(const std::filesystem::path& root, std::string_view file,
                                const std::filesystem::path& crate_dir);

// SHA-256 of the four texts, as 64 lower-case hexadecimal digits.
std::string stamp(const HarnessFiles& files);

// Creates `<dir>/src` and writes those of the four files whose contents
// differ from what is there; the first failure stops.
CliResult<> write_harness(const std::filesystem::path& dir, const HarnessFiles& files);

// Runs `cargo` with `args` on the crate in `dir`, standard input closed; its
// output is read only when it fails.
CliResult<> cargo(const std::filesystem::path& dir, std::span<const std::string> args,
                  std::string_view title, std::string_view program_id,
                  std::optional<std::string_view> hint,
                  const std::function<std::string(std::string)>& explain = {});

// `cargo_output` with each place in the program's text copied into the
// generated handlers.rs (`segments`) named as the place in the program
// `file` it was copied from, its line of `source` (when given) shown under
// cargo's line.
std::string program_places(std::string cargo_output, const std::vector<Segment>& segments,
                           std::string_view file, std::string_view source = {});

// The crate of the scanned program that cargo could not find offline, as
// the refusal to show; none when cargo failed for another reason.
std::optional<std::string> unavailable_crate(std::string_view cargo_output,
                                             const Extraction& extraction, std::string_view file);

// The statement that binds one capture from the effect input.
std::string binder(const Capture& capture);

// `text` as a JSON string literal, quotes included.
std::string rust_string(std::string_view text);

}  // namespace norvane_adapters::rust_harness
