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
#include "engine/state/delta.hpp"
#include "engine/state/encode.hpp"
#include "engine/state/json.hpp"

namespace nrx_core::test {

using engine::Engine;
using engine::EngineOutcome;
using engine::kDriverBudget;
using nrx_state::continuation::Continuation;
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
    ADD_FAILURE() << "start failed: " << engine.error().display();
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

// One line of a transcript: the request's name and the fields a test checks,
// e.g. "run_effect run1:k {}", "register_timer 1500 run1:0:0:1".
inline std::string show(const HostRequest& request) {
  std::string line(request.name());
  auto add = [&line](const std::string& field) { line += " " + field; };
  if (const auto* persist = request.get_if<HostRequest::PersistCheckpoint>()) {
    add(std::to_string(persist->revision));
  } else if (const auto* run = request.get_if<HostRequest::RunEffect>()) {
    add(run->idempotency_key);
    add(show(run->input));
  } else if (const auto* record = request.get_if<HostRequest::PersistEffect>()) {
    add(record->record.idempotency_key);
    add(std::string(protocol::to_string(record->record.outcome)));
    add(record->record.result ? show(*record->record.result) : "none");
  } else if (const auto* timer = request.get_if<HostRequest::RegisterTimer>()) {
    add(std::to_string(timer->wake_at_ms));
    if (timer->branch) add(*timer->branch);
  } else if (const auto* wait = request.get_if<HostRequest::RegisterWait>()) {
    add(wait->wait.wait_id);
    add(wait->wait.event_name);
  } else if (const auto* child = request.get_if<HostRequest::CreateChild>()) {
    add(child->child.invoke_id);
    add(child->child.child_execution_id);
    add(child->child.program_name);
    add(show(Value::array(child->child.args)));
  }
  return line;
}

// The parts in which two continuations differ, by name; empty when equal.
inline std::string differences(const Continuation& a, const Continuation& b) {
  using nrx_state::delta::Unchanged;
  std::string parts;
  auto differs = [&parts](bool different, std::string_view part) {
    if (different) parts += (parts.empty() ? "" : ", ") + std::string(part);
  };
  differs(a.execution_id != b.execution_id, "execution_id");
  differs(a.artifact_hash != b.artifact_hash, "artifact_hash");
  differs(a.engine_format_version != b.engine_format_version, "engine_format_version");
  differs(a.language_semantics_version != b.language_semantics_version, "language_semantics_version");
  differs(a.revision != b.revision, "revision");
  auto delta = nrx_state::delta::diff_continuation(a, b);
  if (!delta) {
    differs(true, "frames");
    return parts;
  }
  differs(!delta->frames.empty(), "frames");
  differs(delta->stack.has_value(), "stack");
  differs(!std::holds_alternative<Unchanged>(delta->pending), "pending");
  differs(!std::holds_alternative<Unchanged>(delta->result), "result");
  differs(delta->try_stack.has_value(), "try_stack");
  differs(delta->status.has_value(), "status");
  differs(!std::holds_alternative<Unchanged>(delta->join), "join");
  differs(delta->reentries.has_value(), "reentries");
  differs(delta->heap.has_value(), "heap");
  differs(delta->iterating.has_value(), "iterating");
  differs(delta->func_refs.has_value(), "func_refs");
  return parts;
}

// The checkpoint body of `continuation` as the host stores it: its JSON with
// the revision the request asked for. It must read back as the continuation
// it was written from.
inline std::string checkpoint_body(const Continuation& continuation, std::uint64_t revision) {
  Continuation stored = continuation;
  stored.revision = revision;
  auto text = nrx_state::encode::encode_continuation(stored);
  if (!text) {
    ADD_FAILURE() << "checkpoint does not encode: " << text.error().display();
    return {};
  }
  auto back = nrx_state::encode::decode_continuation(*text);
  if (!back) {
    ADD_FAILURE() << "checkpoint does not decode: " << back.error().display() << "\n" << *text;
    return *text;
  }
  EXPECT_EQ(differences(*back, stored), "") << "checkpoint reads back otherwise: " << *text;
  return *text;
}

// One scripted answer: the expected next request's name, or the text of the
// outcome a wake answers ("suspended", "budget exhausted"), and the response.
struct Exchange {
  std::string expect;
  HostResponse response;
};

// Answers a persist_checkpoint by confirming `revision`.
inline Exchange confirm(std::uint64_t revision) {
  return {"persist_checkpoint", HostResponse::persist_confirmed(revision)};
}

// Delivers `response` to a suspended execution.
inline Exchange wake(HostResponse response) { return {"suspended", std::move(response)}; }

// A checkpoint a scripted run was asked for: its body, and where the script
// and the transcript's lines stand once it is confirmed.
struct AskedCheckpoint {
  std::string body;
  bool confirmed = false;
  std::size_t next_exchange = 0;
  std::size_t next_line = 0;
};

// What a scripted run saw: every request in order, its lines (each request
// shown, and each outcome a wake answered), the checkpoints asked for, the
// outcome that ended it, and the error text of a response the engine refused
// (the run stops there).
struct Transcript {
  std::vector<HostRequest> requests;
  std::vector<std::string> lines;
  std::vector<AskedCheckpoint> checkpoints;
  EngineOutcome outcome{EngineOutcome::Suspended{}};
  std::optional<std::string> error;

  std::vector<std::string> request_names() const {
    std::vector<std::string> names;
    for (const auto& request : requests) names.emplace_back(request.name());
    return names;
  }
};

// Runs the engine as a driver would, answering each request, or each outcome
// that a wake may follow, with the next exchange after checking it, until an
// outcome nothing answers. A request beyond the script ends the run with that
// request as outcome; exchanges left over fail the test. Every checkpoint
// asked for must read back as the continuation it came from.
inline Transcript drive(Engine& engine, std::vector<Exchange> script, std::uint32_t budget = engine::kDriverBudget) {
  Transcript transcript;
  std::size_t next = 0;
  for (;;) {
    transcript.outcome = engine.run_until_host(budget);
    const auto* request = transcript.outcome.get_if<EngineOutcome::Request>();
    const std::string seen = request ? std::string(request->request.name()) : show(transcript.outcome);
    if (const auto* persist = request ? request->request.get_if<HostRequest::PersistCheckpoint>() : nullptr) {
      transcript.checkpoints.push_back({checkpoint_body(engine.continuation, persist->revision)});
    }
    if (next == script.size() || (!request && script[next].expect != seen)) break;
    const Exchange& exchange = script[next++];
    if (request) transcript.requests.push_back(request->request);
    transcript.lines.push_back(request ? show(request->request) : seen);
    if (seen != exchange.expect) {
      ADD_FAILURE() << "expected " << exchange.expect << ", got " << seen;
      return transcript;
    }
    if (auto applied = engine.apply_host_response(exchange.response); !applied) {
      transcript.error = applied.error().display();
      return transcript;
    }
    if (request && request->request.kind() == HostRequest::Kind::PersistCheckpoint) {
      auto& asked = transcript.checkpoints.back();
      asked.confirmed = exchange.response.kind() == HostResponse::Kind::PersistConfirmed;
      asked.next_exchange = next;
      asked.next_line = transcript.lines.size();
    }
  }
  if (next != script.size()) ADD_FAILURE() << (script.size() - next) << " scripted exchanges were not used";
  return transcript;
}

// Starts `artifact`, drives it through `script`, then resumes a new engine
// from every confirmed checkpoint and drives it through the rest of the
// script: each resumed run must go on exactly as the live one did.
inline Transcript drive_and_resume(const Artifact& artifact, const std::vector<Exchange>& script,
                                   std::vector<Value> args = {}) {
  auto engine = start(artifact, std::move(args));
  if (!engine) return {};
  Transcript live = drive(*engine, script);
  for (const AskedCheckpoint& checkpoint : live.checkpoints) {
    if (!checkpoint.confirmed) continue;
    auto continuation = nrx_state::encode::decode_continuation(checkpoint.body);
    if (!continuation) continue;  // drive has reported it
    auto resumed = Engine::resume(artifact, std::move(*continuation), nrx_ir::EngineCaps::current());
    if (!resumed) {
      ADD_FAILURE() << "resume failed: " << resumed.error().display();
      continue;
    }
    std::vector<Exchange> rest(script.begin() + static_cast<std::ptrdiff_t>(checkpoint.next_exchange), script.end());
    Transcript after = drive(*resumed, std::move(rest));
    std::vector<std::string> expected(live.lines.begin() + static_cast<std::ptrdiff_t>(checkpoint.next_line),
                                      live.lines.end());
    EXPECT_EQ(after.lines, expected) << "resumed from " << checkpoint.body;
    EXPECT_EQ(show(after.outcome), show(live.outcome)) << "resumed from " << checkpoint.body;
    EXPECT_EQ(after.error, live.error) << "resumed from " << checkpoint.body;
  }
  return live;
}

// Runs to the end, confirming every checkpoint; any other request ends the run.
inline Transcript run_to_end(Engine& engine, std::uint32_t budget = engine::kDriverBudget) {
  Transcript transcript;
  for (;;) {
    transcript.outcome = engine.run_until_host(budget);
    const auto* request = transcript.outcome.get_if<EngineOutcome::Request>();
    if (!request) return transcript;
    transcript.requests.push_back(request->request);
    transcript.lines.push_back(show(request->request));
    const auto* persist = request->request.get_if<HostRequest::PersistCheckpoint>();
    if (!persist) return transcript;
    transcript.checkpoints.push_back({checkpoint_body(engine.continuation, persist->revision)});
    if (auto applied = engine.apply_host_response(HostResponse::persist_confirmed(persist->revision)); !applied) {
      transcript.error = applied.error().display();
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
