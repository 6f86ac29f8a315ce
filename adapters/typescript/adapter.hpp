// TypeScript and JavaScript programs, compiled by the TypeScript compiler
// helper that `node` runs.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "adapters/adapter.hpp"
#include "adapters/typescript/helper.hpp"

namespace norvane_adapters {

class TypeScriptAdapter final : public LanguageAdapter {
 public:
  // `script_path`: the TypeScript compiler helper script, when one was located.
  explicit TypeScriptAdapter(std::optional<std::filesystem::path> script_path);

  NORVANE_LANGUAGE_ADAPTER_MEMBERS;

  // The compiler process, started on first use, with the slot's lock held
  // for as long as the caller keeps this.
  struct HelperSlot {
    std::unique_lock<std::mutex> lock;
    compile::Helper& helper;
  };
  CliResult<HelperSlot> helper();

 private:
  // Lock order: process_mutex_, then the Helper's own locks. version_mutex_
  // is never held while another lock is taken, nor while the process runs.
  std::optional<std::filesystem::path> script_path_;
  std::mutex process_mutex_;
  std::optional<compile::Helper> process_;
  std::mutex version_mutex_;
  std::optional<std::string> version_;
};

}  // namespace norvane_adapters
