/*
 * Implements `norvane init`. It settles the language, the project name and whether to add the
 * example, prompting only when standard input and output are both terminals. It turns the name
 * into a package slug and asks the chosen adapter for its scaffold. It then writes those files
 * under the current directory and prints a summary with next steps. Language lookup uses a
 * registry built from an empty Tools value. Existing files are skipped unless forced, and every
 * path is recorded as created, updated or skipped, in scaffold order, for the summary.
 */
#include "app/init.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/utf8.hpp"
#include "cli/text.hpp"
#include "system/tools.hpp"

namespace norvane_app::init {
namespace {

namespace text = norvane_cli::text;
using norvane_cli::CliError;

namespace paths = norvane_system::paths;

namespace fs = std::filesystem;

constexpr std::string_view kDefaultLanguage = "typescript";
constexpr std::string_view kLanguagePrompt = "Language (typescript/python/rust) [typescript]: ";
constexpr std::string_view kExamplePrompt = "Create an example program? [Y/n]: ";
constexpr std::string_view kBadLanguage = "`--language` must be `typescript`, `python`, or `rust`.";
constexpr std::string_view kFallbackName = "app";
constexpr std::string_view kNamePrefix = "norvane-";

CliError system_error(int error) { return CliError::plain(std::strerror(error)); }

// Changes only ASCII capitals. Bytes of multi-byte UTF-8 characters pass through untouched, which
// package_name relies on when it spots continuation bytes.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The scaffold's paths as `init` sorted them, in scaffold order.
struct Written {
  std::vector<std::string> created;
  std::vector<std::string> updated;
  std::vector<std::string> skipped;
};

// Stops at the first directory or write failure and returns only the error. Files written before
// that failure stay on disk.
CliResult<Written> write_scaffold(const fs::path& dir,
                                  const std::vector<norvane_adapters::ScaffoldFile>& files,
                                  bool force) {
  Written written;
  for (const auto& file : files) {
    const fs::path target = dir / file.path;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(CliError::plain(ec.message()));
    // Any entry counts, a dangling link included; one that cannot be looked
    // at counts as absent, and the write then tells what is wrong.
    const bool existed = fs::exists(fs::symlink_status(target, ec));
    if (existed && !force) {
      written.skipped.push_back(file.path);
      continue;
    }
    if (auto ok = text::write_file(target, file.contents); !ok) {
      return std::unexpected(CliError::plain(ok.error().message()));
    }
    (existed ? written.updated : written.created).push_back(file.path);
  }
  return written;
}

// Empty groups are left out entirely. For example, a fresh project lists only Created before Next
// steps. The third step's payload is the JSON string "Vessa", single-quoted for the shell.
std::string summary(const Written& written, bool example, std::string_view example_id) {
  std::string out = "\n✔ Project initialized\n\n";
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"Created", &written.created}, {"Updated", &written.updated}, {"Skipped", &written.skipped}};
  for (const auto& [label, paths] : lists) {
    if (paths->empty()) continue;
    out += label;
    out += '\n';
    for (const auto& path : *paths) out += "  " + path + "\n";
    out += '\n';
  }
  out += "Next steps\n  1. norvane dev\n";
  if (example) {
    out += "  2. norvane start ";
    out += example_id;
    out += "\n  3. norvane send <execution> greeted --payload '\"Vessa\"'\n";
  } else {
    out += "  2. Add a program under src/\n";
  }
  return out;
}

// An empty --language counts as not given. An all-whitespace answer at the prompt picks
// typescript. Any other text must name a known language, or init fails before touching a file.
CliResult<std::string> choose_language(const std::optional<std::string>& given, bool interactive) {
  if (given && !given->empty()) return parse_language(*given);
  if (!interactive) return std::string(kDefaultLanguage);
  auto answer = prompt(kLanguagePrompt);
  if (!answer) return std::unexpected(answer.error());
  if (text::trim(*answer).empty()) return std::string(kDefaultLanguage);
  return parse_language(*answer);
}

CliResult<std::optional<std::string>> choose_name(const fs::path& dir,
                                                  const std::optional<std::string>& given,
                                                  bool interactive) {
  // A non-empty name is used as given. An empty one is also kept when not interactive, and
  // package_name later turns it into norvane-app. Interactive runs without a usable name prompt
  // instead.
  if (given && (!given->empty() || !interactive)) return given;
  if (!interactive) return std::nullopt;
  // The offered default is already a slug derived from the directory name.
  const std::string fallback = package_name(dir, std::nullopt);
  auto answer = prompt("Project name [" + fallback + "]: ");
  if (!answer) return std::unexpected(answer.error());
  const std::string_view trimmed = text::trim(*answer);
  // Only trimmed here. init slugs the answer afterwards, so "My App" becomes my-app.
  return std::string(trimmed.empty() ? std::string_view(fallback) : trimmed);
}

CliResult<bool> choose_example(std::optional<bool> given, bool interactive) {
  if (given) return *given;
  if (!interactive) return true;
  auto answer = prompt(kExamplePrompt);
  if (!answer) return std::unexpected(answer.error());
  const std::string word = ascii_lower(text::trim(*answer));
  // An empty answer means yes, and that includes end of input, where prompt returns an empty
  // string. y or yes in any case also means yes, and anything else means no.
  return word.empty() || word == "y" || word == "yes";
}

}  // namespace

CliResult<> init(bool force, const std::optional<std::string>& language,
                 const std::optional<std::string>& name, std::optional<bool> example) {
  std::error_code ec;
  const fs::path dir = fs::current_path(ec);
  if (ec) return std::unexpected(CliError::plain(ec.message()));
  // Both streams must be terminals, so redirecting either one turns off every prompt and makes
  // each choice take its default.
  const bool interactive = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;

  // The three choices are made, and prompted for, in this order, before any file is written.
  const auto chosen_language = choose_language(language, interactive);
  if (!chosen_language) return std::unexpected(chosen_language.error());
  const auto chosen_name = choose_name(dir, name, interactive);
  if (!chosen_name) return std::unexpected(chosen_name.error());
  const auto with_example = choose_example(example, interactive);
  if (!with_example) return std::unexpected(with_example.error());
  const std::string project = package_name(dir, *chosen_name);

  const norvane_adapters::Registry registry = language_registry();
  norvane_adapters::LanguageAdapter* adapter = registry.find(*chosen_language);
  // A null adapter gives the same message as an unknown --language.
  if (adapter == nullptr) return std::unexpected(CliError::plain(std::string(kBadLanguage)));
  const auto files = adapter->scaffold(project, *with_example);
  if (!files) {
    return std::unexpected(
        CliError::plain("`" + std::string(adapter->language_id()) + "` has no project scaffold."));
  }
  const auto written = write_scaffold(dir, *files, force);
  if (!written) return std::unexpected(written.error());

  // Rust names its example program after the package; the others after the file.
  const std::string example_id = adapter->language_id() == "rust" ? project : "program";
  const std::string out = summary(*written, *with_example, example_id);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return {};
}

// getline allocates the buffer, which is freed whatever the outcome. errno is cleared before the
// read and saved straight after, so the allocation and copy cannot change it. End of input returns
// an empty answer; only a stream error fails.
CliResult<std::string> prompt(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  char* line = nullptr;
  std::size_t capacity = 0;
  errno = 0;
  const ssize_t n = ::getline(&line, &capacity, stdin);
  const int error = errno;
  std::string answer = n > 0 ? std::string(line, static_cast<std::size_t>(n)) : std::string();
  std::free(line);
  if (n < 0 && std::ferror(stdin)) return std::unexpected(system_error(error));
  return answer;
}

CliResult<std::string> parse_language(std::string_view text) {
  const norvane_adapters::Registry registry = language_registry();
  // Trimmed and lower-cased first, so " TS " finds the adapter with the alias ts and returns its
  // id, typescript.
  if (const auto* adapter = registry.find(ascii_lower(text::trim(text)))) {
    return std::string(adapter->language_id());
  }
  return std::unexpected(CliError::plain(std::string(kBadLanguage)));
}

norvane_adapters::Registry language_registry() {
  return norvane_adapters::Registry(paths::Tools{});
}

std::string package_name(const fs::path& dir, const std::optional<std::string>& name) {
  std::string base;
  if (name) {
    base = *name;
  } else {
    const std::string last = dir.filename().native();
    // A directory name that is empty, such as that of "/", or is "." or "..", or is not valid
    // UTF-8 falls back to app.
    const bool usable = !last.empty() && last != "." && last != ".." && nrx_base::utf8::is_valid(last);
    base = usable ? last : std::string(kFallbackName);
  }
  // One "-" for every character that is not an ASCII letter or digit; the
  // continuation bytes of a multi-byte character add none.
  std::string slug;
  for (const char c : ascii_lower(base)) {
    if (is_ascii_alnum(c)) {
      slug += c;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      slug += '-';
    }
  }
  // Leading and trailing dashes are cut, but inner runs stay. For example, "  Hello World!"
  // becomes "--hello-world-" and then "hello-world", while "a  b" gives "a--b".
  const std::size_t first = slug.find_first_not_of('-');
  slug = first == std::string::npos ? std::string()
                                    : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  if (slug.empty()) return std::string(kNamePrefix) + std::string(kFallbackName);
  // A slug that does not start with a letter gets the prefix, so "2048" becomes norvane-2048. A
  // slug left empty becomes norvane-app.
  if (slug.front() < 'a' || slug.front() > 'z') return std::string(kNamePrefix) + slug;
  return slug;
}

}  // namespace norvane_app::init
