// Rust programs, compiled by the `nrx-rust-compile` program; their effects
// run in a harness program built with `cargo`.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "adapters/adapter.hpp"
#include "adapters/rust/harness.hpp"

namespace norvane_adapters {

class RustAdapter final : public LanguageAdapter {
 public:
  // `compiler`: the `nrx-rust-compile` program, when one was located.
  explicit RustAdapter(std::optional<std::filesystem::path> compiler);

  NORVANE_LANGUAGE_ADAPTER_MEMBERS;

 private:
  // A compiled source's effect scan, kept for its bundle.
  struct Scanned {
    std::string source;
    rust_harness::Scan scan;
  };

  // The scan of `source`, taken once per file and source.
  rust_harness::Scan scan(std::string_view file, std::string_view source);

  std::optional<std::filesystem::path> compiler_;
  // By project-relative file, the last source compiled. Never held while
  // the compiler or cargo runs.
  std::mutex scans_mutex_;
  std::map<std::string, Scanned, std::less<>> scans_;
};

}  // namespace norvane_adapters
