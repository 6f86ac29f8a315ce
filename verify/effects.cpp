/*
 * Supplies the results of effect calls to a verification run in one of three ways. Live runs call
 * the program's own callbacks, or a child program's, through the adapter registry. Fixtures map
 * keys to canned values read from a file. Replay serves calls captured earlier. A recording
 * provider wraps another provider and appends each successful call to a shared Recording under its
 * lock, with the input as canonical text; replay_setup serves a snapshot of that list.
 * effect_setup and fault_case pick the source for a normal run and for a fault case from the
 * baseline source, and the two conversions move values between JSON and Value trees.
 */
#include "verify/effects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "cli/json_input.hpp"

namespace norvane_verify::bench {

namespace {

using nlohmann::json;

// Formats a message from a compile-time-checked format string into a HostError.
template <class... Args>
HostError host_error(fmt::format_string<Args...> format, Args&&... args) {
  return HostError{fmt::format(format, std::forward<Args>(args)...)};
}

}  // namespace

// Returns a copy made under the lock, so the caller can read it while other threads keep
// appending.
std::vector<Recorded> Recording::copy() {
  std::lock_guard guard(lock);
  return calls;
}

LiveEffectProvider::LiveEffectProvider(const norvane_adapters::model::Program& program,
                                       std::span<const norvane_adapters::model::Program> children,
                                       SharedRegistry registry)
    : own_{program.effects, program.language}, registry_(std::move(registry)) {
  // Callbacks are keyed by child id. With duplicate ids, emplace keeps the first child and ignores
  // the rest.
  for (const auto& child : children) children_.emplace(child.id, Callbacks{child.effects, child.language});
}

std::expected<Value, HostError> LiveEffectProvider::operator()(std::string_view key,
                                                               const Value& input,
                                                               const EffectCaller& caller) {
  const Callbacks* callbacks = &own_;
  // A call not invoked as a child, or invoked as an id with no child here, uses the program's own
  // callbacks.
  if (caller.invoked_as) {
    const auto child = children_.find(*caller.invoked_as);
    if (child != children_.end()) callbacks = &child->second;
  }
  const auto& effects = callbacks->effects;
  // The first effect whose key matches is run.
  const auto effect = std::ranges::find(effects, key, &norvane_adapters::model::Effect::key);
  if (effect == effects.end()) return std::unexpected(host_error(message::no_such_effect, key));
  auto output = registry_->run_effect(callbacks->language, *effect, key, value_to_json(input));
  // The callback's own words, not the title every adapter failure shares.
  if (!output) {
    return std::unexpected(
        host_error(message::callback_failed, key, output.error().reason().value_or(output.error().title())));
  }
  // A successful run that yields no value means this language has no local handler for the effect.
  if (!*output) return std::unexpected(host_error(message::no_local_handler, key));
  return json_to_value(**output);
}

std::expected<Value, HostError> RecordingEffectProvider::operator()(std::string_view key,
                                                                    const Value& input,
                                                                    const EffectCaller& caller) {
  auto output = inner_(key, input, caller);
  // A failed call is passed on and never recorded, so replay can only serve successful results.
  if (!output) return output;
  auto text = canonical(input);
  // The effect has already run at this point, but an input with no canonical text still turns the
  // call into an error and records nothing.
  if (!text) return std::unexpected(std::move(text.error()));
  // The lock is held only for the append, not while the inner provider runs.
  std::lock_guard guard(recording_->lock);
  recording_->calls.push_back(Recorded{std::string(key), std::move(*text), *output});
  return output;
}

std::expected<Value, HostError> ReplayEffectProvider::operator()(std::string_view key,
                                                                 const Value& input,
                                                                 const EffectCaller&) const {
  auto text = canonical(input);
  if (!text) return std::unexpected(std::move(text.error()));
  // Matches on both key and canonical input. When the same call was recorded more than once, the
  // earliest result is served.
  const auto found = std::ranges::find_if(
      calls_, [&](const Recorded& call) { return call.key == key && call.input == *text; });
  if (found == calls_.end()) return std::unexpected(host_error(message::no_recorded_result, key));
  return found->output;
}

CliResult<EffectSource> load_effects(const std::optional<std::string>& effects,
                                     const norvane_adapters::model::Program& program,
                                     std::span<const norvane_adapters::model::Program> children,
                                     SharedRegistry registry) {
  // No effects option gives an empty source.
  if (!effects) return EffectSource{};
  if (*effects == message::live) {
    return EffectSource{EffectProvider(LiveEffectProvider(program, children, std::move(registry)))};
  }
  // Any other value is treated as a fixtures file: a JSON object mapping each effect key to its
  // canned result.
  auto fixtures = norvane_cli::commands::read_json(effects, false, message::invalid_effects);
  if (!fixtures) return std::unexpected(std::move(fixtures.error()));
  if (!fixtures->is_object()) {
    return std::unexpected(CliError(std::string(message::invalid_effects))
                               .message(std::string(message::fixtures_not_object)));
  }
  Fixtures canned;
  for (const auto& [key, value] : fixtures->items()) {
    Value result = json_to_value(value);
    // Refused here rather than copied into every run: a result nested deeper
    // than the store can hold would fail the run anyway, and deeply enough
    // it would exhaust the stack on the way.
    if (auto text = canonical(result); !text) {
      return std::unexpected(
          CliError(std::string(message::invalid_effects))
              .detail("Reason", fmt::format("`{}`: {}", key, text.error().display())));
    }
    canned.emplace(key, std::move(result));
  }
  return EffectSource{std::move(canned)};
}

// The snapshot is taken now, so calls recorded after this are not replayed.
EffectSource replay_setup(const SharedRecording& recording) {
  return EffectSource{EffectProvider(ReplayEffectProvider(recording->copy()))};
}

EffectSource effect_setup(EffectSource& source, const SharedRecording& recording) {
  if (auto* provider = std::get_if<EffectProvider>(&source.kind)) {
    // Moves the provider out of source, which is left holding a moved-from provider; the recorder
    // then owns it. Fixtures are copied and stay in source.
    return EffectSource{EffectProvider(RecordingEffectProvider(std::move(*provider), recording))};
  }
  if (const auto* fixtures = std::get_if<Fixtures>(&source.kind)) return EffectSource{*fixtures};
  return EffectSource{};
}

EffectSource fault_case(const EffectSource& baseline, const SharedRecording& recording) {
  // A live baseline becomes a replay of what the recording captured, so the fault case does not
  // call the live callbacks again.
  if (std::holds_alternative<EffectProvider>(baseline.kind)) return replay_setup(recording);
  if (const auto* fixtures = std::get_if<Fixtures>(&baseline.kind)) return EffectSource{*fixtures};
  return EffectSource{};
}

// Both conversions walk the tree with a work list rather than recursion: a
// fixtures or events file may nest as deeply as its author likes.
Value json_to_value(const json& root) {
  Value out;
  // Each pair links a JSON node to the Value slot it fills. The slots are created empty in their
  // parent before being filled, so the tree is built top-down as the list is popped from the back.
  std::vector<std::pair<const json*, Value*>> work{{&root, &out}};
  while (!work.empty()) {
    const auto [from, to] = work.back();
    work.pop_back();
    switch (from->type()) {
      case json::value_t::boolean:
        *to = Value::boolean(from->get<bool>());
        break;
      case json::value_t::number_integer:
        *to = Value::number(static_cast<double>(from->get<std::int64_t>()));
        break;
      case json::value_t::number_unsigned:
        *to = Value::number(static_cast<double>(from->get<std::uint64_t>()));
        break;
      case json::value_t::number_float:
        *to = Value::number(from->get<double>());
        break;
      case json::value_t::string:
        *to = Value::string(from->get<std::string>());
        break;
      case json::value_t::array: {
        // Sized once, so that the element addresses stay valid.
        *to = Value::array(Value::Array(from->size()));
        auto& elements = *to->get_if<Value::Array>();
        for (std::size_t i = 0; i < elements.size(); ++i)
          work.emplace_back(&(*from)[i], &elements[i]);
        break;
      }
      case json::value_t::object: {
        *to = Value::object();
        auto& members = *to->get_if<Value::Object>();
        // Indexing creates each member before it is filled.
        for (const auto& [key, member] : from->items()) work.emplace_back(&member, &members[key]);
        break;
      }
      default:
        *to = Value::null();
        break;
    }
  }
  return out;
}

json value_to_json(const std::optional<Value>& value) {
  // An absent value becomes JSON null.
  return value ? value_to_json(*value) : json();
}

json value_to_json(const Value& value) {
  json out;
  std::vector<std::pair<const Value*, json*>> work{{&value, &out}};
  while (!work.empty()) {
    const auto [from, to] = work.back();
    work.pop_back();
    switch (from->kind()) {
      case Value::Kind::Bool:
        *to = *from->get_if<Value::Bool>();
        break;
      case Value::Kind::Number: {
        const double number = *from->get_if<Value::Number>();
        // NaN and infinities have no JSON form and leave the slot null.
        if (std::isfinite(number)) *to = number;
        break;
      }
      case Value::Kind::String:
        *to = *from->get_if<Value::String>();
        break;
      case Value::Kind::Array: {
        const auto& elements = *from->get_if<Value::Array>();
        *to = json::array();
        auto& converted = to->get_ref<json::array_t&>();
        // Resized in full before any slot address is taken; appending later could reallocate and
        // invalidate the queued pointers.
        converted.resize(elements.size());
        for (std::size_t i = 0; i < elements.size(); ++i)
          work.emplace_back(&elements[i], &converted[i]);
        break;
      }
      case Value::Kind::Object: {
        *to = json::object();
        for (const auto& [key, member] : *from->get_if<Value::Object>()) {
          // nlohmann's default object is a std::map, so this member's address stays valid while
          // its siblings are inserted.
          work.emplace_back(&member, &(*to)[key]);
        }
        break;
      }
      case Value::Kind::Undefined:
      case Value::Kind::Null:
      case Value::Kind::Ref:
        // Undefined, Null and Ref all leave the slot as JSON null.
        break;  // stays null
    }
  }
  return out;
}

}  // namespace norvane_verify::bench
