/*
 * Checks cron schedules and time-zone names for config triggers. validate_cron splits a schedule
 * on whitespace, requires five fields and checks each field against its range, descending from
 * comma lists in valid_field to step items in valid_item, bases and ranges in valid_base, and
 * single numbers in parse_value. valid_timezone accepts "UTC" by itself and asks node about every
 * other name.
 */
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>

#include "cli/config.hpp"
#include "system/process.hpp"
#include "cli/text.hpp"

namespace norvane_cli::config {
namespace {

namespace paths = norvane_system::paths;

constexpr std::string_view kFiveFields = "Cron trigger \"{}\" schedule must have five fields.";
constexpr std::string_view kInvalidSchedule = "Cron trigger \"{}\" has an invalid schedule.";
constexpr std::string_view kUtc = "UTC";
constexpr std::string_view kNode = "node";
// Run with node -e, so process.argv[1] is the zone passed after the script; the exit status
// carries the answer.
constexpr std::string_view kZoneScript =
    "const zone = process.argv[1]; "
    "process.exit(Intl.supportedValuesOf('timeZone').includes(zone) ? 0 : 1)";

// Inclusive bounds for one field; the day-of-week bounds accept both 0 and 7.
struct Range {
  std::uint32_t smallest;
  std::uint32_t largest;
};
// minute, hour, day of month, month, day of week
constexpr std::array<Range, 5> kFieldRanges = {{{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}}};

// A decimal integer that fits in 32 bits without sign; a leading "+" is allowed.
std::optional<std::uint32_t> parse_number(std::string_view text) {
  // Example: "+5" gives 5, but "+" alone and "" give none; "-1" is refused by from_chars, and
  // "4294967296" overflows 32 bits and fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A trailing non-digit, as in "5a", stops end short of the text and fails.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_value(std::string_view text, Range range) {
  const auto value = parse_number(text);
  if (!value || *value < range.smallest || *value > range.largest) return std::nullopt;
  return value;
}

// A base is "*", one value, or a range "a-b" with a <= b, so "5-5" passes and "5-1" and "1-2-3"
// fail; names such as JAN or MON are never numbers here.
bool valid_base(std::string_view base, Range range) {
  if (base == "*") return true;
  const std::size_t dash = base.find('-');
  if (dash == std::string_view::npos) return parse_value(base, range).has_value();
  if (base.find('-', dash + 1) != std::string_view::npos) return false;
  // With a leading dash, as in "-1", the empty first half fails, which refuses negative values.
  const auto first = parse_value(base.substr(0, dash), range);
  const auto second = parse_value(base.substr(dash + 1), range);
  return first && second && *second >= *first;
}

bool valid_item(std::string_view item, Range range) {
  if (item.empty()) return false;
  const std::size_t slash = item.find('/');
  if (slash == std::string_view::npos) return valid_base(item, range);
  if (item.find('/', slash + 1) != std::string_view::npos) return false;
  const std::string_view base = item.substr(0, slash);
  if (base.empty()) return false;
  const auto step = parse_number(item.substr(slash + 1));
  if (!step || *step == 0) return false;
  return valid_base(base, range);
}

bool valid_field(std::string_view field, Range range) {
  for (;;) {
    const std::size_t comma = field.find(',');
    // Giving npos to substr takes the rest, so the last item is checked before returning; the
    // empty items in "1,,2" and "1," fail.
    if (!valid_item(field.substr(0, comma), range)) return false;
    if (comma == std::string_view::npos) return true;
    field.remove_prefix(comma + 1);
  }
}

}  // namespace

CliResult<> validate_cron(std::string_view schedule, std::string_view trigger) {
  const auto fields = text::split_whitespace(schedule);
  if (fields.size() != kFieldRanges.size()) {
    return std::unexpected(CliError::plain(fmt::format(kFiveFields, trigger)));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!valid_field(fields[i], kFieldRanges[i])) {
      return std::unexpected(CliError::plain(fmt::format(kInvalidSchedule, trigger)));
    }
  }
  return {};
}

bool valid_timezone(std::string_view zone) {
  if (zone == kUtc) return true;
  // node reads options even after its script: a zone such as "--require=x.js"
  // would run a file. No zone name starts with "-" or holds a NUL.
  if (zone.starts_with('-') || zone.find('\0') != std::string_view::npos) return false;
  const std::array<std::string, 3> args = {"-e", std::string(kZoneScript), std::string(zone)};
  // A failure to start node, such as node not being on PATH, makes the zone invalid, as does a
  // non-zero exit.
  const auto result = paths::command_output(std::string(kNode), args, {});
  return result && result->status.success();
}

}  // namespace norvane_cli::config
