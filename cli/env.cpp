/*
 * Reads dotenv-style files into the process environment, and reads the CLI's addresses and token
 * from that environment. load_env_file reads a whole file as UTF-8 and hands each line to
 * apply_line, which never overwrites a variable that is already set, so the first source to set a
 * name wins. runtime_url and cloud_url share base_url's trimming and fallback, while api_token and
 * token_missing give cloud commands the token and the error for its absence.
 */
#include "cli/env.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "base/utf8.hpp"
#include "cli/text.hpp"

namespace norvane_cli::env {
namespace {

constexpr std::string_view kEnvFile = ".env";
constexpr std::string_view kEnvLocalFile = ".env.local";
constexpr std::string_view kExportPrefix = "export ";

constexpr std::string_view kRuntimeUrlVar = "NORVANE_RUNTIME_URL";
constexpr std::string_view kCloudUrlVar = "NORVANE_API_BASE_URL";
constexpr std::string_view kTokenVar = "NORVANE_TOKEN";
constexpr std::string_view kDefaultRuntimeUrl = "http://127.0.0.1:3477";
constexpr std::string_view kDefaultCloudUrl = "https://api.norvane.dev";
constexpr std::string_view kConsoleUrl = "https://console.norvane.dev";

constexpr std::string_view kTokenReasonLabel = "Reason";
constexpr std::string_view kTokenReason = "NORVANE_TOKEN is not set.";
constexpr std::string_view kTokenHint = "Set NORVANE_TOKEN. Create a token at {}.";

// A value that is not valid UTF-8 counts as unset.
std::optional<std::string_view> utf8_var(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !nrx_base::utf8::is_valid(value)) return std::nullopt;
  // The view points into the environment's own storage; both callers copy it into a std::string
  // before returning.
  return std::string_view(value);
}

std::string_view unquote(std::string_view value) {
  // Only a matching outer pair of the same quote is removed: "''" gives an empty value, while a
  // lone ' or a mixed pair stays as written; nothing inside is unescaped.
  if (value.size() >= 2 && value.front() == value.back() &&
      (value.front() == '\'' || value.front() == '"')) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// Applies one line of an environment file.
void apply_line(std::string_view raw) {
  std::string_view line = text::trim(raw);
  // Only a line that starts with "#" is a comment; a "#" later in a value is kept as part of it.
  if (line.empty() || line.front() == '#') return;
  // The prefix includes its space, so "exportNV_A" stays a name; any extra blanks after the prefix
  // are trimmed along with the name.
  if (line.starts_with(kExportPrefix)) line.remove_prefix(kExportPrefix.size());
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  // Splitting at the first "=" keeps every later "=" in the value, as in NV_A=b=c.
  const std::string name(text::trim(line.substr(0, eq)));
  const std::string value(unquote(text::trim(line.substr(eq + 1))));
  // NUL cannot enter the environment; such a line is skipped.
  if (name.empty() || name.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos) {
    return;
  }
  // Not overwriting leaves a variable that is already set as it is.
  ::setenv(name.c_str(), value.c_str(), 0);
}

std::string base_url(std::string_view variable, std::string_view fallback) {
  std::string_view url = text::trim(utf8_var(variable).value_or(""));
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url.empty() ? fallback : url);
}

}  // namespace

void load_project_env(const std::filesystem::path& directory) {
  load_env_file(directory / kEnvFile);
  load_env_file(directory / kEnvLocalFile);
}

void load_env_file(const std::filesystem::path& file) {
  // A missing file, a directory or a non-UTF-8 file yields nothing, so none of its lines apply,
  // not even the valid ones.
  const auto contents = text::read_utf8_file(file);
  if (!contents) return;
  std::string_view rest = *contents;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // Trimming also removes the "\r" of a "\r\n" line end.
    apply_line(rest.substr(0, end));
    // A last line without "\n" gets npos as its end, so it is applied and then ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
}

std::string runtime_url() { return base_url(kRuntimeUrlVar, kDefaultRuntimeUrl); }

std::string cloud_url() { return base_url(kCloudUrlVar, kDefaultCloudUrl); }

std::optional<std::string> api_token() {
  // Trimming also drops a trailing newline, so " tok_1 \n" gives "tok_1".
  const std::string_view token = text::trim(utf8_var(kTokenVar).value_or(""));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

CliError token_missing(std::string title) {
  return CliError(std::move(title))
      .detail(std::string(kTokenReasonLabel), std::string(kTokenReason))
      .hint(token_hint());
}

std::string token_hint() { return fmt::format(kTokenHint, kConsoleUrl); }

}  // namespace norvane_cli::env
