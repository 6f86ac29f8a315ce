// For the tests of this module: fixture artifacts, a private temporary
// directory that stands in for TMPDIR, and requests over fixtures.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "system/files.hpp"
#include "verify/execute.hpp"

namespace norvane_verify::bench::test {

namespace fs = std::filesystem;

// An artifact of this module's testdata, else of the engine host's.
inline std::string fixture(const std::string& name) {
  for (const char* dir : {NORVANE_VERIFY_TESTDATA, NRX_HOST_SQLITE_TESTDATA}) {
    std::ifstream in(fs::path(dir) / (name + ".json"), std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  throw std::runtime_error("no fixture " + name);
}

// TMPDIR points at a new directory for the guard's life, so that a test can
// see every file the runs leave behind.
class PrivateTmp {
 public:
  PrivateTmp() {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  ~PrivateTmp() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  PrivateTmp(const PrivateTmp&) = delete;
  PrivateTmp& operator=(const PrivateTmp&) = delete;

  const fs::path& path() const { return dir_.path(); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

 private:
  norvane_system::paths::TempDir dir_{"verify"};
  std::optional<std::string> old_;
};

// An error as one line: title and details, for failure messages.
inline std::string shown(const CliError& error) {
  std::string text = error.title();
  for (const auto& detail : error.details()) text += " | " + detail.label + ": " + detail.value;
  if (error.message()) text += " | " + *error.message();
  return text;
}

inline BenchRequest request(const std::string& name, EffectSource effects = {},
                            nlohmann::json input = nlohmann::json::array()) {
  BenchRequest r;
  r.effects = std::move(effects);
  r.program_id = name;
  r.artifact_json = fixture(name);
  r.artifact_hash = "hash-" + name;
  r.input = std::move(input);
  return r;
}

// The kitchen sink's effects, answered like the fixtures of its tests: the
// "flaky" effect fails inside the program.
inline Fixtures kitchen_fixtures() {
  Fixtures f;
  for (const char* key : {"charge", "a", "b", "step0", "step1", "step2"}) {
    f.emplace(key, Value::string(std::string("r-") + key));
  }
  f.emplace("flaky", Value::string("__fail__"));
  return f;
}

}  // namespace norvane_verify::bench::test
