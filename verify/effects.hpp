// Where the effects of an in-process run are answered: nothing, canned
// fixtures, or a provider (the program's live callbacks, recorded once and
// replayed to every crash probe); and the conversions between plain JSON and
// engine values that every source uses.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adapters/model.hpp"
#include "adapters/registry.hpp"
#include "cli/error.hpp"
#include "engine/host-sqlite/host.hpp"

namespace norvane_verify::bench {

using norvane_cli::CliError;
using norvane_cli::CliResult;
using nrx_host::HostError;
using nrx_host_sqlite::EffectCaller;
using nrx_host_sqlite::EffectProvider;
using nrx_state::value::Value;

namespace message {
inline constexpr std::string_view live = "live";
inline constexpr std::string_view invalid_effects = "Invalid effects";
inline constexpr std::string_view fixtures_not_object =
    "The fixtures file must be a JSON object of effect key to value.";
inline constexpr std::string_view no_such_effect = "no effect `{}` in the compiled program";
inline constexpr std::string_view no_local_handler = "effect `{}` has no local handler";
inline constexpr std::string_view callback_failed = "effect `{}` failed: {}";
inline constexpr std::string_view no_recorded_result =
    "no recorded result for effect `{}` with this input";
}  // namespace message

using Fixtures = std::map<std::string, Value, std::less<>>;

// How one run answers the effects its host cannot answer from its journal.
struct EffectSource {
  struct None {};
  std::variant<None, Fixtures, EffectProvider> kind;
};

// One answered effect call: its key, its input's canonical text, its result.
struct Recorded {
  std::string key;
  std::string input;
  Value output;
};

// Answered calls in call order. Locked only because a provider must be free to
// move to another thread; the run and its provider never contend for it.
struct Recording {
  std::mutex lock;
  std::vector<Recorded> calls;

  std::vector<Recorded> copy();
};
using SharedRecording = std::shared_ptr<Recording>;
using SharedRegistry = std::shared_ptr<const norvane_adapters::Registry>;

// Runs the program's own effect callbacks through its language adapter; a
// child's, those of the program it was invoked as, one of `children`.
class LiveEffectProvider {
 public:
  LiveEffectProvider(const norvane_adapters::model::Program& program,
                     std::span<const norvane_adapters::model::Program> children,
                     SharedRegistry registry);

  std::expected<Value, HostError> operator()(std::string_view key, const Value& input,
                                             const EffectCaller& caller);

 private:
  struct Callbacks {
    std::vector<norvane_adapters::model::Effect> effects;
    std::string language;
  };
  Callbacks own_;
  std::map<std::string, Callbacks, std::less<>> children_;  // by program id
  SharedRegistry registry_;
};

// Passes each call to the wrapped provider and records every success.
class RecordingEffectProvider {
 public:
  RecordingEffectProvider(EffectProvider inner, SharedRecording recording)
      : inner_(std::move(inner)), recording_(std::move(recording)) {}

  std::expected<Value, HostError> operator()(std::string_view key, const Value& input,
                                             const EffectCaller& caller);

 private:
  EffectProvider inner_;
  SharedRecording recording_;
};

// Answers from a private copy of a recording: the earliest call with the same
// key and the same canonical input.
class ReplayEffectProvider {
 public:
  explicit ReplayEffectProvider(std::vector<Recorded> calls) : calls_(std::move(calls)) {}

  std::expected<Value, HostError> operator()(std::string_view key, const Value& input,
                                             const EffectCaller& caller) const;

 private:
  std::vector<Recorded> calls_;
};

// The source chosen with `--effects`: absent, "live", or a fixtures object
// given as a JSON literal or a file.
CliResult<EffectSource> load_effects(const std::optional<std::string>& effects,
                                     const norvane_adapters::model::Program& program,
                                     std::span<const norvane_adapters::model::Program> children,
                                     SharedRegistry registry);

// A replay provider over a copy of the recording as it is now.
EffectSource replay_setup(const SharedRecording& recording);

// The baseline's source: a provider is moved into a recording wrapper; none
// and fixtures stay as they are. Leaves `source` without its provider.
EffectSource effect_setup(EffectSource& source, const SharedRecording& recording);

// A crash probe's source: what the baseline had, except that a provider is
// replaced by a replay of the baseline's recorded calls.
EffectSource fault_case(const EffectSource& baseline, const SharedRecording& recording);

// The value JSON of a value: two effect inputs are the same input exactly
// when their texts are equal.
using nrx_host_sqlite::canonical;

// Plain JSON to an engine value; numbers become doubles.
Value json_to_value(const nlohmann::json& json);

// An engine value as plain JSON: undefined, references and non-finite numbers
// become null; no value at all is null too.
nlohmann::json value_to_json(const std::optional<Value>& value);
nlohmann::json value_to_json(const Value& value);

}  // namespace norvane_verify::bench
