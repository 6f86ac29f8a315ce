// For tests: engine values as plain JSON and back, the way an effect's input
// and result cross to a harness program; and a run's outcome as one line.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/host-sqlite/driver.hpp"
#include "engine/state/value.hpp"

namespace nrx_rust::test {

using nrx_state::value::Value;

// Integral numbers print without a fraction; undefined, like a reference,
// has no JSON form and becomes null.
inline nlohmann::json to_json(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Bool: return *value.get_if<bool>();
    case Value::Kind::Number: {
      const double n = *value.get_if<double>();
      if (std::trunc(n) == n && std::fabs(n) < 1e15) return static_cast<std::int64_t>(n);
      return n;
    }
    case Value::Kind::String: return *value.get_if<std::string>();
    case Value::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Value& item : *value.get_if<Value::Array>()) out.push_back(to_json(item));
      return out;
    }
    case Value::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, item] : *value.get_if<Value::Object>()) out[key] = to_json(item);
      return out;
    }
    default: return nullptr;
  }
}

inline Value from_json(const nlohmann::json& json) {
  if (json.is_boolean()) return Value::boolean(json.get<bool>());
  if (json.is_number()) return Value::number(json.get<double>());
  if (json.is_string()) return Value::string(json.get<std::string>());
  if (json.is_array()) {
    Value::Array items;
    for (const auto& item : json) items.push_back(from_json(item));
    return Value::array(std::move(items));
  }
  if (json.is_object()) {
    Value::Object members;
    for (const auto& [key, item] : json.items()) members.emplace(key, from_json(item));
    return Value::object(std::move(members));
  }
  return Value::null();
}

// "completed 3.5", "failed: negative" or "error: …".
inline std::string outcome(
    const std::expected<nrx_host_sqlite::runtime::RunResult, nrx_host_sqlite::HostError>& run) {
  if (!run) return "error: " + run.error().display();
  std::string out(nrx_state::continuation::to_string(run->status));
  if (run->result) out += " " + to_json(*run->result).dump();
  if (run->error) out += ": " + *run->error;
  return out;
}

}  // namespace nrx_rust::test
