/*
 * Turns a command-line argument into JSON. Trimmed text that looks like a JSON literal is parsed
 * directly. Any other text is read as a file path and the file's contents are parsed. Errors carry
 * the caller's title and a "Reason" detail. The detail calls the file a "payload" file when the
 * title mentions "payload" in any case, else an "input" file.
 */
#include "cli/json_input.hpp"

#include <fmt/format.h>

#include <cctype>
#include <utility>

#include "cli/text.hpp"

namespace norvane_cli::commands {
namespace {

using nlohmann::json;

constexpr std::string_view kReasonLabel = "Reason";
constexpr std::string_view kInvalidJson = "Invalid JSON.";
constexpr std::string_view kUnreadableFile = "Could not read {} file \"{}\": {}";
constexpr std::string_view kFileNotJson = "\"{}\" is not valid JSON.";

// A JSON literal starts like one; everything else names a file. A leading
// digit is never a file, so "1.json" is bad JSON rather than a path.
bool is_literal(std::string_view text) {
  // Empty text is not a literal, so an empty argument is treated as a file path and fails as an
  // unreadable file.
  if (text.empty()) return false;
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  const char first = text.front();
  // "-1" counts as a literal, while "-x" or a lone "-" is taken as a file name.
  return first == '"' || first == '[' || first == '{' || text == "true" || text == "false" ||
         text == "null" || digit(first) || (first == '-' && text.size() > 1 && digit(text[1]));
}

std::optional<json> parse_document(std::string_view text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

CliError json_error(std::string_view title, std::string reason) {
  return CliError(std::string(title)).detail(std::string(kReasonLabel), std::move(reason));
}

}  // namespace

CliResult<json> read_json(const std::optional<std::string>& text, bool object_default,
                          std::string_view title) {
  // An absent argument is not an error: the result is an empty object or null, as the caller
  // chooses.
  if (!text) return object_default ? json::object() : json();
  std::string lowered(title);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lowercasing first lets a title such as "Invalid Payload" still select "payload".
  const std::string_view word = lowered.find("payload") != std::string::npos ? "payload" : "input";

  const std::string_view trimmed = text::trim(*text);
  if (is_literal(trimmed)) {
    auto value = parse_document(trimmed);
    // A literal that fails to parse never falls back to reading a file, so "1.json" reports
    // Invalid JSON.
    if (!value) return std::unexpected(json_error(title, std::string(kInvalidJson)));
    return std::move(*value);
  }
  const std::string path(trimmed);
  const auto contents = text::read_file(path);
  if (!contents) {
    return std::unexpected(
        json_error(title, fmt::format(kUnreadableFile, word, path, contents.error().message())));
  }
  auto value = parse_document(*contents);
  // Contents that are not JSON are reported with the path only, not the parser's message.
  if (!value) return std::unexpected(json_error(title, fmt::format(kFileNotJson, path)));
  return std::move(*value);
}

}  // namespace norvane_cli::commands
