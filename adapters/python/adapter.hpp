// Python programs, compiled by the `nrx_engine` module that `python3` runs.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "adapters/adapter.hpp"

namespace norvane_adapters {

class PythonAdapter final : public LanguageAdapter {
 public:
  NORVANE_LANGUAGE_ADAPTER_MEMBERS;

 private:
  // Filled by the first successful query and kept; never held while python3 runs.
  std::mutex version_lock_;
  std::optional<std::string> version_;
};

}  // namespace norvane_adapters
