// Test helpers for the interpreter: the assembler, a scripted host that
// answers requests from a list, and short texts of values and outcomes for
// table rows. Compiled into tests only.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/engine.hpp"
#include "engine/core/test_assembler.hpp"
#include "engine/state/json.hpp"

namespace nrx_core::test {

using engine::Engine;
using engine::EngineOutcome;
using engine::kDriverBudget;
using nrx_state::heap::HeapCell;
using nrx_state::value::Value;
using protocol::HostRequest;
using protocol::HostResponse;

// Starts an engine for execution "run1"; a failed start fails the test.
inline std::optional<Engine> start(Artifact artifact, std::vector<Value> args = {},
                                   std::string_view execution_id = "run1") {
  auto engine =
      Engine::start_with_args(std::move(artifact), execution_id, nrx_ir::EngineCaps::current(), std::move(args));
  if (!engine) {
    ADD_FAILURE() << "start failed: " << engine.error().message();
    return std::nullopt;
  }
  return std::move(*engine);
}

// Short texts for table rows: undefined, null, true, 3, -0, NaN, "a", [1,"b"],
// {"k":1}, ref 4.
inline std::string show(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Undefined:
      return "undefined";
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return *value.get_if<Value::Bool>() ? "true" : "false";
    case Value::Kind::Number: {
      double n = *value.get_if<Value::Number>();
      if (std::isnan(n)) return "NaN";
      if (std::isinf(n)) return n > 0 ? "Infinity" : "-Infinity";
      return nrx_state::json::Json(n).stringify();
    }
    case Value::Kind::String:
      return nrx_state::json::Json(*value.get_if<Value::String>()).stringify();
    case Value::Kind::Array: {
      std::string text = "[";
      for (const Value& element : *value.get_if<Value::Array>()) text += (text.size() > 1 ? "," : "") + show(element);
      return text + "]";
    }
    case Value::Kind::Object: {
      std::string text = "{";
      for (const auto& [key, member] : *value.get_if<Value::Object>()) {
        text += (text.size() > 1 ? "," : "") + nrx_state::json::Json(key).stringify() + ":" + show(member);
      }
      return text + "}";
    }
    case Value::Kind::Ref:
      return "ref " + std::to_string(value.get_if<Value::Ref>()->index);
  }
  return "?";
}

// "completed 3", "failed: <text>", "request persist_checkpoint", "cancelled",
// "budget exhausted", "suspended".
inline std::string show(const EngineOutcome& outcome) {
  using K = EngineOutcome::Kind;
  switch (outcome.kind()) {
    case K::Request:
      return "request " + std::string(outcome.get_if<EngineOutcome::Request>()->request.name());
    case K::Completed:
      return "completed " + show(outcome.get_if<EngineOutcome::Completed>()->value);
    case K::Failed:
      return "failed: " + outcome.get_if<EngineOutcome::Failed>()->message;
    case K::Cancelled:
      return "cancelled";
    case K::BudgetExhausted:
      return "budget exhausted";
    case K::Suspended:
      return "suspended";
  }
  return "?";
}

// One scripted answer: the name of the request expected next and the response to it.
struct Exchange {
  std::string request;
  HostResponse response;
};

// Answers a persist_checkpoint by confirming `revision`.
inline Exchange confirm(std::uint64_t revision) {
  return {"persist_checkpoint", HostResponse::persist_confirmed(revision)};
}

// What a scripted run saw: every request in order, the outcome that ended
// it, and the error text of a response the engine refused (the run stops there).
struct Transcript {
  std::vector<HostRequest> requests;
  EngineOutcome outcome{EngineOutcome::Suspended{}};
  std::optional<std::string> error;

  std::vector<std::string> request_names() const {
    std::vector<std::string> names;
    for (const auto& request : requests) names.emplace_back(request.name());
    return names;
  }
};

// Runs the engine as a driver would, answering each request with the next
// exchange after checking its name, until an outcome that is not a request.
// A request beyond the script ends the run with that request as outcome;
// exchanges left over fail the test.
inline Transcript drive(Engine& engine, std::vector<Exchange> script, std::uint32_t budget = engine::kDriverBudget) {
  Transcript transcript;
  std::size_t next = 0;
  for (;;) {
    transcript.outcome = engine.run_until_host(budget);
    const auto* request = transcript.outcome.get_if<EngineOutcome::Request>();
    if (!request || next == script.size()) break;
    transcript.requests.push_back(request->request);
    const Exchange& exchange = script[next++];
    if (request->request.name() != exchange.request) {
      ADD_FAILURE() << "expected request " << exchange.request << ", got " << request->request.name();
      return transcript;
    }
    if (auto applied = engine.apply_host_response(exchange.response); !applied) {
      transcript.error = applied.error().message();
      return transcript;
    }
  }
  if (next != script.size()) ADD_FAILURE() << (script.size() - next) << " scripted exchanges were not used";
  return transcript;
}

// Runs to the end, confirming every checkpoint; any other request ends the run.
inline Transcript run_to_end(Engine& engine, std::uint32_t budget = engine::kDriverBudget) {
  Transcript transcript;
  for (;;) {
    transcript.outcome = engine.run_until_host(budget);
    const auto* request = transcript.outcome.get_if<EngineOutcome::Request>();
    if (!request) return transcript;
    transcript.requests.push_back(request->request);
    const auto* persist = request->request.get_if<HostRequest::PersistCheckpoint>();
    if (!persist) return transcript;
    if (auto applied = engine.apply_host_response(HostResponse::persist_confirmed(persist->revision)); !applied) {
      transcript.error = applied.error().message();
      return transcript;
    }
  }
}

// Starts `artifact` and runs it to the end: the outcome's text.
inline std::string run(Artifact artifact, std::vector<Value> args = {}) {
  auto engine = start(std::move(artifact), std::move(args));
  if (!engine) return "start failed";
  return show(run_to_end(*engine).outcome);
}

}  // namespace nrx_core::test
