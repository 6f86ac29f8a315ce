// For the back end's tests: core IR text compiled to an artifact the engine
// accepts, and a run's outcome as one line a table can hold. Compiled into
// tests only.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "compilers/backend/backend.hpp"
#include "compilers/backend/ir_text.hpp"
#include "engine/host-sqlite/driver.hpp"
#include "engine/ir/encode.hpp"
#include "engine/ir/validate.hpp"

namespace nrx_backend::test {

using nrx_host_sqlite::HostError;
using nrx_host_sqlite::Value;
using nrx_host_sqlite::runtime::RunResult;

// A value as a reader expects it: JSON-like, undefined spelled out.
inline std::string plain(const Value& value) {
  using ir_text::join;
  switch (value.kind()) {
    case Value::Kind::Undefined: return "undefined";
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return *value.get_if<bool>() ? "true" : "false";
    case Value::Kind::Number: return fmt::format("{}", *value.get_if<double>());
    case Value::Kind::String: return ir_text::json_string(*value.get_if<std::string>());
    case Value::Kind::Array: {
      std::vector<std::string> items;
      for (const Value& item : *value.get_if<Value::Array>()) items.push_back(plain(item));
      return "[" + join(items) + "]";
    }
    case Value::Kind::Object: {
      std::vector<std::string> items;
      for (const auto& [key, item] : *value.get_if<Value::Object>()) items.push_back(key + ":" + plain(item));
      return "{" + join(items) + "}";
    }
    case Value::Kind::Ref: return "ref";
  }
  return "?";
}

// The run's status, then its result or its error.
inline std::string shown(const std::expected<RunResult, HostError>& run) {
  if (!run) return "error: " + run.error().display();
  std::string out(nrx_state::continuation::to_string(run->status));
  if (run->result) out += " " + plain(*run->result);
  if (run->error) out += ": " + *run->error;
  return out;
}

// The artifact of `ir`, checked to read and validate as the engine will
// load it; empty, and a failure of the test, when the back end refuses.
inline std::string compiled(const std::string& ir) {
  auto artifact = compile_json(ir);
  if (!artifact) {
    ADD_FAILURE() << artifact.error().front().json_line();
    return {};
  }
  auto decoded = nrx_ir::encode::decode_artifact(*artifact);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().display());
  if (decoded) {
    auto valid = nrx_ir::validate::validate(*decoded, nrx_ir::EngineCaps::current());
    EXPECT_TRUE(valid) << (valid ? "" : valid.error().display());
  }
  return *artifact;
}

// The items of the list a run completed with; none, and a failure of the
// test (named by `what`), when it did not.
inline Value::Array completed_list(const std::expected<RunResult, HostError>& run, std::string_view what) {
  if (!run || !run->result || !run->result->get_if<Value::Array>()) {
    ADD_FAILURE() << what << ": " << (run ? (run->error ? *run->error : "no result") : run.error().display());
    return {};
  }
  return *run->result->get_if<Value::Array>();
}

}  // namespace nrx_backend::test
