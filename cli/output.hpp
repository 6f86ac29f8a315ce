// Console output: the error layout, tables and records. Formatters return
// text and print nothing; callers write it where it belongs.
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/error.hpp"

namespace norvane_cli::output {

using Table = std::vector<std::vector<std::string>>;
// Ordered (label, value) lines.
using Record = std::vector<Detail>;

// The rendered form of an error, as `render_error` writes it.
std::string error_text(const CliError& error);
// Writes `error_text` to standard error; write failures are ignored.
void render_error(const CliError& error);
// Writes a command's output to standard output and flushes it; write
// failures are ignored.
void print(std::string_view text);

// A blank line, then one line per row with columns aligned; the first row is
// the header and fixes the number of columns.
std::string rows(const Table& table);
// (program name, language) pairs; `remote` picks the hint of an empty list.
std::string programs_table(const std::vector<std::pair<std::string, std::string>>& programs,
                           bool remote);
// Rows of (execution id, program label, status, wait text).
std::string executions_table(const std::vector<std::array<std::string, 4>>& executions);
std::string execution_record(const Record& record);
// Compact JSON for a terminal: every control character inside a string
// escaped, DEL and C1 (U+0080 to U+009F) as well as those JSON escapes itself.
std::string json_text(const nlohmann::json& value);
// Short form of an execution's wait object; empty without one.
std::string format_wait(const nlohmann::json* wait);

}  // namespace norvane_cli::output
