/*
 * Loads a project's norvane.toml from a root directory into a `ProjectConfig`, refusing anything
 * outside a fixed schema. `load_config` reads and parses the file, checks top-level and
 * `[project]` keys against allow-lists, then reads the name, the program globs and the triggers.
 * Each helper returns its value or a `CliError`, and the first error stops the load. Trigger input
 * is converted from TOML to JSON by an explicit-stack walk that records the path of any value it
 * refuses.
 */
#include "cli/config.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <expected>
#include <set>
#include <utility>

#include "cli/text.hpp"

namespace norvane_cli::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kManifest = "norvane.toml";
constexpr std::string_view kNoManifestTitle = "No norvane.toml found";
constexpr std::string_view kNoManifestHint =
    "Run `norvane init` or add norvane.toml with `[project].programs`.";
constexpr std::string_view kUnknownTopField = "Unknown field `{}` in norvane.toml.";
constexpr std::string_view kNameRequired = "`[project].name` is required.";
constexpr std::string_view kUnknownProjectField = "Unknown field `{}` in [project].";
constexpr std::string_view kGlobsInvalid =
    "`[project].programs` must be a glob or a list of globs.";
constexpr std::string_view kTriggersNotArray = "`triggers` must be an array of tables.";
constexpr std::string_view kTriggerNotTable = "Trigger {} must be a table.";
constexpr std::string_view kUnknownTriggerField = "Unknown field `{}` in triggers[{}].";
constexpr std::string_view kTriggerNameRequired = "Trigger {} requires a name.";
constexpr std::string_view kTriggerType = "Trigger \"{}\" type must be webhook or cron.";
constexpr std::string_view kTriggerProgram = "Trigger \"{}\" requires a program.";
constexpr std::string_view kDateTime = "TOML datetimes are not allowed at {}.";
constexpr std::string_view kInvalidNumber = "Invalid number at {}.";
constexpr std::string_view kWebhookExtras =
    "Webhook trigger \"{}\" cannot set schedule, timezone, or input.";
constexpr std::string_view kCronSchedule = "Cron trigger \"{}\" requires a schedule.";
constexpr std::string_view kCronTimezone = "Cron trigger \"{}\" has an invalid timezone.";
constexpr std::string_view kDuplicateTrigger = "Trigger name \"{}\" is duplicated.";
constexpr std::string_view kParseErrorTemplate = "{} (line {}, column {})";

// Allow-lists for `unknown_key`; any other key at that level is an error, so a new schema field
// must be added here first.
constexpr std::array<std::string_view, 2> kTopFields = {"project", "triggers"};
constexpr std::array<std::string_view, 2> kProjectFields = {"name", "programs"};
constexpr std::array<std::string_view, 6> kTriggerFields = {"input",    "name",     "program",
                                                            "schedule", "timezone", "type"};
// Trigger types are matched exactly, so `Cron` is refused.
constexpr std::string_view kCron = "cron";
constexpr std::string_view kWebhook = "webhook";
constexpr std::string_view kDefaultZone = "UTC";

template <class... Args>
std::unexpected<CliError> fail(fmt::format_string<Args...> message, Args&&... args) {
  return std::unexpected(CliError::plain(fmt::format(message, std::forward<Args>(args)...)));
}

// The first key of `table` (tables iterate in sorted key order) not in `allowed`.
template <std::size_t N>
std::optional<std::string_view> unknown_key(const toml::table& table,
                                            const std::array<std::string_view, N>& allowed) {
  // Returns on the first stranger, so a table with two unknown keys reports only the one that
  // sorts first.
  for (const auto& [key, value] : table) {
    if (std::find(allowed.begin(), allowed.end(), key.str()) == allowed.end()) return key.str();
  }
  return std::nullopt;
}

// A string value that is not blank, trimmed.
std::optional<std::string> filled_string(const toml::table& table, std::string_view key) {
  // `get_as` yields null for a missing key and for a value of another type, so `name = 5` counts
  // as absent rather than as a type error.
  const auto* value = table.get_as<std::string>(key);
  if (value == nullptr) return std::nullopt;
  // Trims before testing, so `"  greet "` gives `greet` and a whitespace-only string counts as
  // absent.
  const std::string_view trimmed = text::trim(value->get());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

CliResult<std::vector<std::string>> read_globs(const toml::node* programs) {
  std::vector<std::string> globs;
  const auto add = [&](const toml::node& node) {
    const auto* glob = node.as_string();
    if (glob == nullptr || text::trim(glob->get()).empty()) return false;
    globs.emplace_back(text::trim(glob->get()));
    return true;
  };
  bool valid = programs != nullptr;
  if (const auto* list = programs != nullptr ? programs->as_array() : nullptr) {
    valid = !list->empty();
    // Once one element fails, `&&` skips `add` for the rest, and the partly filled list is dropped
    // with the error.
    for (const toml::node& element : *list) valid = valid && add(element);
  } else if (valid) {
    valid = add(*programs);
  }
  if (!valid) return fail(kGlobsInvalid);
  return globs;
}

// A leaf value of a trigger's input as JSON, or the message template of its
// error, which takes the value's path.
using PathMessage = fmt::format_string<std::string>;
// Covers strings, integers, booleans and floats; a float must be finite, so `inf` and `nan` get
// the number message.
std::expected<nlohmann::json, PathMessage> leaf_json(const toml::node& node) {
  if (const auto* s = node.as_string()) return nlohmann::json(s->get());
  if (const auto* i = node.as_integer()) return nlohmann::json(i->get());
  if (const auto* b = node.as_boolean()) return nlohmann::json(b->get());
  if (const auto* f = node.as_floating_point()) {
    if (!std::isfinite(f->get())) return std::unexpected(PathMessage(kInvalidNumber));
    return nlohmann::json(f->get());
  }
  return std::unexpected(PathMessage(kDateTime));  // dates, times and date-times are all that remain
}

// Converts a trigger's input to JSON, refusing date-times and non-finite
// numbers; the first error in document order (keys sorted) wins. Walks with
// its own stack, and keeps the path as segments joined only for an error:
// dotted keys can nest tables without a practical limit.
CliResult<nlohmann::json> reject_dates(const toml::node& input, std::string path) {
  // One value still to convert, the JSON slot it fills, its depth below `input`, and its own path
  // segment.
  struct Pending {
    const toml::node* node;
    nlohmann::json* target;
    std::size_t depth;
    std::string segment;  // ".key" or "[i]"; the whole path prefix at depth 0
  };
  nlohmann::json root;
  std::vector<Pending> stack{{&input, &root, 0, std::move(path)}};
  std::vector<std::string> trail;  // segments from the root to the value in hand
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    // Cuts the trail back to this value's parent before adding its segment, so after a sibling
    // subtree the path restarts from the shared prefix. Example: for trigger `nightly` with input
    // `{a = [1, 1979-05-27]}`, the trail at the date is `nightly.input`, `.a`, `[1]`, giving the
    // message `TOML datetimes are not allowed at nightly.input.a[1].`
    trail.resize(next.depth);
    trail.push_back(std::move(next.segment));
    const std::size_t base = stack.size();
    if (const auto* array = next.node->as_array()) {
      *next.target = nlohmann::json::array();
      // Fills the array with nulls before any child pointer is taken, so no later `push_back`
      // moves the elements those stored pointers refer to.
      for (std::size_t i = 0; i < array->size(); ++i) next.target->push_back(nullptr);
      for (std::size_t i = 0; i < array->size(); ++i) {
        stack.push_back(
            {array->get(i), &(*next.target)[i], next.depth + 1, fmt::format("[{}]", i)});
      }
    } else if (const auto* table = next.node->as_table()) {
      *next.target = nlohmann::json::object();
      for (const auto& [key, value] : *table) {
        nlohmann::json& member = (*next.target)[std::string(key.str())];
        stack.push_back({&value, &member, next.depth + 1, fmt::format(".{}", key.str())});
      }
    } else {
      auto leaf = leaf_json(*next.node);
      // Stops at the first refused leaf and joins the trail into the path that fills the message's
      // one placeholder.
      if (!leaf) return fail(leaf.error(), fmt::to_string(fmt::join(trail, "")));
      *next.target = std::move(*leaf);
    }
    // Children were pushed in order; reverse them so the first is taken first.
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
  }
  return root;
}

// Checks run in a fixed order and the first failure wins: table shape, unknown keys, name, type,
// program, input conversion, then the rules for the trigger's kind. For trigger 0, the shape and
// name messages say `Trigger 1`, while the unknown-field message shows `triggers[0]`.
CliResult<Trigger> read_trigger(const toml::node& node, std::size_t index) {
  const auto* table = node.as_table();
  if (table == nullptr) return fail(kTriggerNotTable, index + 1);
  if (const auto key = unknown_key(*table, kTriggerFields))
    return fail(kUnknownTriggerField, *key, index);

  Trigger trigger;
  auto name = filled_string(*table, "name");
  if (!name) return fail(kTriggerNameRequired, index + 1);
  trigger.name = std::move(*name);
  const auto* kind = table->get_as<std::string>("type");
  if (kind == nullptr || (kind->get() != kCron && kind->get() != kWebhook)) {
    return fail(kTriggerType, trigger.name);
  }
  trigger.kind = kind->get();
  auto program = filled_string(*table, "program");
  if (!program) return fail(kTriggerProgram, trigger.name);
  trigger.program = std::move(*program);
  // Input is converted before the kind is checked, so a webhook whose input holds a date reports
  // the date, not the webhook rule.
  if (const auto* input = table->get("input")) {
    auto json = reject_dates(*input, trigger.name + ".input");
    if (!json) return std::unexpected(std::move(json.error()));
    trigger.input = std::move(*json);
  }

  if (trigger.kind == kWebhook) {
    // A webhook may set only name, type and program; the mere presence of these keys fails, even
    // with blank values.
    if (table->contains("schedule") || table->contains("timezone") || table->contains("input")) {
      return fail(kWebhookExtras, trigger.name);
    }
    return trigger;
  }
  trigger.schedule = filled_string(*table, "schedule");
  if (!trigger.schedule) return fail(kCronSchedule, trigger.name);
  if (auto valid = validate_cron(*trigger.schedule, trigger.name); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // A present `timezone` that is blank or not a string becomes empty and fails below; only a
  // missing key falls back to UTC.
  trigger.timezone = table->contains("timezone") ? filled_string(*table, "timezone")
                                                 : std::optional<std::string>(kDefaultZone);
  if (!trigger.timezone || !valid_timezone(*trigger.timezone))
    return fail(kCronTimezone, trigger.name);
  return trigger;
}

CliResult<std::vector<Trigger>> read_triggers(const toml::node* node) {
  std::vector<Trigger> triggers;
  if (node == nullptr) return triggers;
  const auto* array = node->as_array();
  if (array == nullptr) return fail(kTriggersNotArray);
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto trigger = read_trigger(*array->get(i), i);
    if (!trigger) return std::unexpected(std::move(trigger.error()));
    triggers.push_back(std::move(*trigger));
  }
  // Duplicates are checked only after every trigger has been read, so an invalid trigger is
  // reported first. Names compare after trimming and with case kept, so `Nightly` and `nightly`
  // may coexist. The views point into `triggers`, which this loop does not change.
  std::set<std::string_view> seen;
  for (const Trigger& trigger : triggers) {
    if (!seen.insert(trigger.name).second) return fail(kDuplicateTrigger, trigger.name);
  }
  return triggers;
}

CliResult<toml::table> parse_toml(const std::string& source, const fs::path& manifest) {
  try {
    return toml::parse(source, manifest.string());
  } catch (const toml::parse_error& error) {
    return fail(kParseErrorTemplate, error.description(), error.source().begin.line,
                error.source().begin.column);
  }
}

}  // namespace

CliResult<ProjectConfig> load_config(const fs::path& root) {
  ProjectConfig config;
  config.root = root;
  config.manifest = root / kManifest;
  const auto source = text::read_utf8_file(config.manifest);
  // When `read_utf8_file` yields nothing, the load stops with the titled error and its hint.
  if (!source) {
    return std::unexpected(
        CliError(std::string(kNoManifestTitle)).hint(std::string(kNoManifestHint)));
  }
  auto document = parse_toml(*source, config.manifest);
  if (!document) return std::unexpected(std::move(document.error()));
  if (const auto key = unknown_key(*document, kTopFields)) return fail(kUnknownTopField, *key);

  const auto* project = document->get_as<toml::table>("project");
  // A missing `[project]`, or one that is not a table, is reported as a missing name.
  if (project == nullptr) return fail(kNameRequired);
  if (const auto key = unknown_key(*project, kProjectFields))
    return fail(kUnknownProjectField, *key);
  auto name = filled_string(*project, "name");
  if (!name) return fail(kNameRequired);
  config.name = std::move(*name);
  // `get` returns null for a missing key, which `read_globs` refuses, so `programs` is required.
  auto programs = read_globs(project->get("programs"));
  if (!programs) return std::unexpected(std::move(programs.error()));
  config.programs = std::move(*programs);

  auto triggers = read_triggers(document->get("triggers"));
  if (!triggers) return std::unexpected(std::move(triggers.error()));
  config.triggers = std::move(*triggers);
  return config;
}

}  // namespace norvane_cli::config
