/*
 * Builds the CLI's console text: the error block, aligned tables, labelled records, wait summaries
 * and terminal-safe JSON. Formatters only return strings. render_error and print are the two
 * writers, sending text to standard error and standard output and flushing each time. Tables and
 * records share the two-space gap and pad cells with text::append_padded to widths measured in
 * bytes.
 */
#include "cli/output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "cli/text.hpp"

namespace norvane_cli::output {
namespace {

constexpr std::string_view kErrorMark = "✖ ";
constexpr std::string_view kColumnGap = "  ";
constexpr std::string_view kNoPrograms = "\nNo programs.\n\n{}\n";
constexpr std::string_view kDeployHint = "Deploy this project with `norvane deploy`.";
constexpr std::string_view kStartRuntimeHint =
    "Start the local runtime with `norvane dev`, then try again.";
constexpr std::string_view kNoExecutions = "\nNo executions.\n";
constexpr std::array<std::string_view, 2> kProgramsHeader = {"Program", "Language"};
constexpr std::array<std::string_view, 4> kExecutionsHeader = {"Execution", "Program", "Status",
                                                               "Waiting"};

// Maps a wait's "type" to the member whose string value follows the colon in format_wait.
struct WaitKind {
  std::string_view type;
  std::string_view member;
};
constexpr std::array<WaitKind, 3> kWaitKinds = {{
    {"event", "event"},
    {"timer", "wakeAt"},
    {"child", "executionId"},
}};

// "  label  value\n" per entry, labels filled to the longest label's byte length.
void append_labelled(std::string& out, const std::vector<Detail>& entries) {
  // Width is the longest label's byte length, so every value starts in the same column for ASCII
  // labels.
  std::size_t width = 0;
  for (const Detail& entry : entries) width = std::max(width, entry.label.size());
  for (const Detail& entry : entries) {
    out += kColumnGap;
    text::append_padded(out, entry.label, width);
    out += kColumnGap;
    out += entry.value;
    out += '\n';
  }
}

// Starts a table whose first row is the header, which fixes the column count in rows().
Table with_header(std::span<const std::string_view> header) {
  Table table;
  table.emplace_back(header.begin(), header.end());
  return table;
}

}  // namespace

// Layout: a blank line, the mark and title, then an optional message paragraph after a blank line.
std::string error_text(const CliError& error) {
  std::string out = "\n";
  out += kErrorMark;
  out += error.title();
  out += '\n';
  if (error.message()) {
    out += '\n';
    out += *error.message();
    out += '\n';
  }
  // The details block and its blank line appear when there are details or a hint. A hint with no
  // details therefore comes after two blank lines.
  if (!error.details().empty() || error.hint()) {
    out += '\n';
    append_labelled(out, error.details());
  }
  if (error.hint()) {
    out += '\n';
    out += kColumnGap;
    out += *error.hint();
    out += '\n';
  }
  return out;
}

void render_error(const CliError& error) {
  const std::string out = error_text(error);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string rows(const Table& table) {
  // Column count comes from the first row. Extra cells in later rows are dropped, and short rows
  // just end early.
  std::vector<std::size_t> widths(table.empty() ? 0 : table.front().size(), 0);
  for (const auto& row : table) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      // Each column is as wide as its longest cell in bytes, e.g. "exec_local_123456" widens
      // "Execution" to 17.
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  std::string out = "\n";
  for (const auto& row : table) {
    std::string line;
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      if (i > 0) line += kColumnGap;
      text::append_padded(line, row[i], widths[i]);
    }
    // Trimming drops the padding that empty or short last cells would leave, e.g. the row
    // {"x","y",""} prints "x  y".
    out += text::trim_end(line);
    out += '\n';
  }
  return out;
}

std::string programs_table(const std::vector<std::pair<std::string, std::string>>& programs,
                           bool remote) {
  if (programs.empty()) {
    // An empty list prints no header. The hint points to deploying when `remote` is set, else to
    // the local runtime.
    return fmt::format(kNoPrograms, remote ? kDeployHint : kStartRuntimeHint);
  }
  Table table = with_header(kProgramsHeader);
  for (const auto& [name, language] : programs) table.push_back({name, language});
  return rows(table);
}

std::string executions_table(const std::vector<std::array<std::string, 4>>& executions) {
  if (executions.empty()) return std::string(kNoExecutions);
  Table table = with_header(kExecutionsHeader);
  for (const auto& row : executions) table.emplace_back(row.begin(), row.end());
  return rows(table);
}

std::string execution_record(const Record& record) {
  std::string out = "\n";
  append_labelled(out, record);
  return out;
}

std::string json_text(const nlohmann::json& value) {
  constexpr char kHex[] = "0123456789abcdef";
  // The dump is compact with no ASCII-only escaping, and invalid UTF-8 is replaced instead of
  // throwing. The dump already escapes bytes below 0x20, so the loop only handles DEL and C1.
  const std::string dumped = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const auto byte = static_cast<unsigned char>(dumped[i]);
    // In UTF-8, 0xC2 only ever leads a two-byte character, so C2 80 to C2 9F
    // is always one C1 character, and both can only stand inside a string.
    unsigned code = 0x100;
    if (byte == 0x7F) {
      code = byte;
    } else if (byte == 0xC2 && i + 1 < dumped.size()) {
      const auto next = static_cast<unsigned char>(dumped[i + 1]);
      if (next >= 0x80 && next <= 0x9F) code = next;
    }
    if (code == 0x100) {
      out += dumped[i];
      continue;
    }
    // DEL is a single byte, while a C1 character also consumes its second byte.
    if (code != 0x7F) ++i;
    out += "\\u00";
    out += kHex[code >> 4];
    out += kHex[code & 0xF];
  }
  return out;
}

// Returns "type:value" for the three known types, matched exactly and case-sensitively. A missing
// or non-string value still gives "type:". An unknown type, a non-string type, a non-object or
// null gives empty text.
std::string format_wait(const nlohmann::json* wait) {
  if (wait == nullptr || !wait->is_object()) return {};
  const auto type = wait->find("type");
  if (type == wait->end() || !type->is_string()) return {};
  for (const WaitKind& kind : kWaitKinds) {
    if (type->get_ref<const std::string&>() != kind.type) continue;
    std::string out = fmt::format("{}:", kind.type);
    const auto member = wait->find(kind.member);
    if (member != wait->end() && member->is_string()) out += member->get_ref<const std::string&>();
    return out;
  }
  return {};
}

}  // namespace norvane_cli::output
