/*
 * Finds a project's programs and compiles each into a model::Program. It walks the root, skipping
 * build and tool folders and following links but not cycles, and matches the globs against
 * root-relative paths. Each selected file goes to the first adapter that matches it; the code
 * checks that adapter's toolchain and version, reads the UTF-8 source and checks that the artifact
 * names an entry. Failures are collected per file, duplicate ids count as failures, and the
 * programs come back sorted by id.
 */
#include "adapters/discovery.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/json_access.hpp"
#include "cli/text.hpp"

namespace norvane_adapters::compile {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using norvane_cli::json_access::member;

// Directories never searched for programs, at any depth.
constexpr std::array<std::string_view, 5> kSkippedDirs = {"dist", ".git", "target", ".norvane",
                                                          "node_modules"};
// Characters that a glob means literally but a pattern would not.
constexpr std::string_view kEscaped = " .+^${}()|[]\\";

constexpr std::string_view kNoProgramsHint =
    "TypeScript default-exports an async program entry, Python marks one with `@program`, and "
    "Rust uses `pub async fn main`. Point `[project].programs` at those files in norvane.toml.";
constexpr std::string_view kNoAdapterHint =
    "Install the toolchain for this language, or point `[project].programs` at files an installed "
    "adapter understands.";
constexpr std::string_view kDuplicateHint =
    "Use a unique default-export function name or file name for each program.";
constexpr std::string_view kInvalidArtifact = "Invalid program artifact";
constexpr std::string_view kNotJson = "The compiler did not return JSON.";
constexpr std::string_view kNoEntry = "program.entry does not name a function.";
constexpr std::string_view kEveryFailure = "Compilation failed in {} files";
constexpr std::string_view kFileLabel = "File";

// Identifies a directory across the different paths that reach it.
struct DirId {
  dev_t device;
  ino_t inode;
  bool operator==(const DirId&) const = default;
};

// stat follows symbolic links, so a link and its target get the same id. A directory that cannot
// be stat'ed gets no id, and the walk skips it.
std::optional<DirId> dir_id(const fs::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return std::nullopt;
  return DirId{info.st_dev, info.st_ino};
}

// `ancestors` holds the directories on the current walk path, `dir` last, so
// a link back up the tree is seen as the cycle it is.
void walk_below(const fs::path& dir, std::vector<DirId>& ancestors, std::vector<fs::path>& files,
                const Registry& registry) {
  // An unreadable directory ends the loop quietly; its entries are simply not found.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = nrx_base::utf8::lossy(path.filename().native());
    std::error_code type_ec;
    // is_directory follows links, so a linked directory is entered. An entry whose type cannot be
    // read counts as neither kind and is skipped.
    if (fs::is_directory(path, type_ec)) {
      if (std::ranges::find(kSkippedDirs, name) != kSkippedDirs.end()) continue;
      const auto id = dir_id(path);
      // Only the current path is checked, so a directory reached by two separate branches is
      // walked twice; only a link back to an ancestor is treated as a cycle.
      if (!id || std::ranges::find(ancestors, *id) != ancestors.end()) continue;
      ancestors.push_back(*id);
      walk_below(path, ancestors, files, registry);
      ancestors.pop_back();
    } else if (fs::is_regular_file(path, type_ec)) {
      // A file is kept when any adapter claims its bare name, not its path.
      const auto adapters = registry.adapters();
      if (std::ranges::any_of(adapters, [&](const auto& a) { return a->matches(name); }))
        files.push_back(path);
    }
  }
}

// A trailing separator shows as an empty last component; it names nothing.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Paths are equal when neither sorts before the other; unique uses this after sorting.
bool path_equal(const fs::path& a, const fs::path& b) {
  return !path_less(a, b) && !path_less(b, a);
}

// JSON equality that keeps integers and fractions apart at every depth:
// nlohmann's own == calls 0 and 0.0 equal.
bool same_json(const json& a, const json& b) {
  // Signed and unsigned integers compare by value: a negative value never equals an unsigned one,
  // and a signed 5 equals an unsigned 5.
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const json& signed_one = a.is_number_unsigned() ? b : a;
    const json& unsigned_one = a.is_number_unsigned() ? a : b;
    const auto value = signed_one.get<std::int64_t>();
    return value >= 0 && static_cast<std::uint64_t>(value) == unsigned_one.get<std::uint64_t>();
  }
  // Past the integer case, 0 and 0.0 differ because integer and float are distinct types.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](const json& x, const json& y) { return same_json(x, y); });
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // The sizes match and every key of a has an equal value in b, so both objects have the same
    // keys.
    for (const auto& [key, value] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !same_json(value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

CliError invalid_artifact(std::string_view file, std::string_view reason) {
  return CliError(std::string(kInvalidArtifact))
      .detail(std::string(kFileLabel), std::string(file))
      .detail("Reason", std::string(reason));
}

// The name of the function that "/program/entry" designates: the first
// function whose "id" is the same JSON value, else the one at that index.
std::optional<std::string> entry_name(const json& artifact) {
  const json* program = member(artifact, "program");
  const json* entry = program != nullptr ? member(*program, "entry") : nullptr;
  const json* functions = program != nullptr ? member(*program, "functions") : nullptr;
  // A missing program, entry or functions, or functions that is not an array, yields no name.
  if (entry == nullptr || functions == nullptr || !functions->is_array()) return std::nullopt;
  const json* chosen = nullptr;
  // An id match wins first: with entry 1 and functions whose ids are 1 and 0, the first function
  // is chosen even though index 1 is the second.
  for (const json& function : *functions) {
    const json* id = member(function, "id");
    if (id != nullptr && same_json(*id, *entry)) {
      chosen = &function;
      break;
    }
  }
  // The entry is used as an index only when it is a non-negative integer within range. An entry of
  // 1.0 is never an index and never matches an integer id.
  if (chosen == nullptr && entry->is_number_integer() &&
      (entry->is_number_unsigned() || entry->get<std::int64_t>() >= 0) &&
      entry->get<std::uint64_t>() < functions->size()) {
    chosen = &(*functions)[entry->get<std::size_t>()];
  }
  const json* name = chosen != nullptr ? member(*chosen, "name") : nullptr;
  // A chosen function without a non-empty string name counts as having no entry.
  if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>().empty())
    return std::nullopt;
  return name->get<std::string>();
}

// The whole file as UTF-8 text, or the reason it cannot be had.
std::expected<std::string, std::string> read_source(const fs::path& path) {
  auto bytes = norvane_cli::text::read_file(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  // A read error gives the reader's message; invalid UTF-8 gives a fixed reason.
  if (!nrx_base::utf8::is_valid(*bytes)) return std::unexpected("file is not valid UTF-8");
  return std::move(*bytes);
}

// The files the globs name, in path order, each once.
std::vector<fs::path> select(const fs::path& root, std::span<const std::string> globs,
                             const Registry& registry) {
  std::vector<fs::path> candidates;
  // relative[i] is the "/"-joined root-relative path of candidates[i], and it is what the globs
  // are matched against.
  walk(root, candidates, registry);
  std::vector<std::string> relative;
  relative.reserve(candidates.size());
  for (const auto& path : candidates) relative.push_back(path_relative(root, path));

  std::vector<fs::path> selected;
  for (const std::string& written : globs) {
    // Surrounding whitespace and any number of leading "./" are dropped, so "././src/a.ts" becomes
    // "src/a.ts".
    std::string_view glob = norvane_cli::text::trim(written);
    while (glob.starts_with("./")) glob.remove_prefix(2);
    // A glob without * or ? names one file directly. It is taken if it is a regular file, even
    // when no adapter matches it or it sits in a skipped directory.
    if (glob.find_first_of("*?") == std::string_view::npos) {
      fs::path path = root / glob;
      std::error_code ec;
      if (fs::is_regular_file(path, ec)) selected.push_back(std::move(path));
      continue;
    }
    // dot_nl lets wildcards match newlines in names. A glob that makes an invalid pattern is
    // ignored without a log.
    RE2::Options options;
    options.set_log_errors(false);
    options.set_dot_nl(true);
    const RE2 pattern(glob_pattern(glob), options);
    if (!pattern.ok()) continue;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (RE2::FullMatch(relative[i], pattern)) selected.push_back(candidates[i]);
    }
  }
  // Sorting and then removing equal neighbours drops a file that two globs both named.
  std::ranges::sort(selected, path_less);
  const auto repeated = std::ranges::unique(selected, path_equal);
  selected.erase(repeated.begin(), repeated.end());
  return selected;
}

CliResult<model::Program> compile_file(const fs::path& root, const fs::path& path,
                                       const Registry& registry) {
  // The first adapter in registry order that matches the root-relative path wins.
  const std::string file = path_relative(root, path);
  const auto adapters = registry.adapters();
  const auto found =
      std::ranges::find_if(adapters, [&](const auto& a) { return a->matches(file); });
  if (found == adapters.end()) {
    return std::unexpected(
        CliError("No adapter for program")
            .detail(std::string(kFileLabel), file)
            .hint(std::string(kNoAdapterHint)));
  }
  LanguageAdapter& adapter = **found;
  // Toolchain and version checks come before the file is read, so either failure rejects the file
  // unread.
  if (auto ok = adapter.available(); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = adapter::compare_version(adapter, file); !ok)
    return std::unexpected(std::move(ok.error()));
  auto source = read_source(path);
  if (!source) return std::unexpected(CliError::plain(std::move(source.error())));

  // An empty stem, or one that is not valid UTF-8, becomes "program".
  const std::string stem_bytes = path.stem().native();
  const std::string stem =
      stem_bytes.empty() || !nrx_base::utf8::is_valid(stem_bytes) ? "program" : stem_bytes;
  // The adapter derives the id. It goes into the request and becomes the program's id, which must
  // be unique across files.
  std::string id = adapter.program_id(stem, path, root, *source);
  auto compiled = adapter.compile(CompileRequest{root, file, *source, id, path});
  if (!compiled) return std::unexpected(std::move(compiled.error()));

  // The parsed value is only checked. The program keeps the compiler's original text.
  const json artifact = norvane_cli::json_access::parse_artifact(compiled->artifact_json);
  if (artifact.is_discarded()) {
    return std::unexpected(artifact_not_json(file));
  }
  auto entry = entry_name(artifact);
  if (!entry) {
    return std::unexpected(invalid_artifact(file, kNoEntry));
  }
  return model::Program{
      .id = std::move(id),
      .entry = std::move(*entry),
      .file = file,
      .language = std::string(adapter.language()),
      .frontend_id = std::string(adapter.frontend_id()),
      .language_semantics_version = std::string(adapter.semantics_version()),
      .source = std::move(*source),
      .artifact_json = std::move(compiled->artifact_json),
      .artifact_hash = std::move(compiled->artifact_hash),
      .frontend_version = std::move(compiled->frontend_version),
      .effects = std::move(compiled->effects),
  };
}

}  // namespace

CliResult<std::vector<model::Program>> discover(const fs::path& root,
                                                std::span<const std::string> globs,
                                                const Registry& registry) {
  const std::vector<fs::path> selected = select(root, globs, registry);
  // Finding no files at all gives a single error listing the globs and the root, before anything
  // is compiled.
  if (selected.empty()) {
    return std::unexpected(CliError("No programs found")
                               .detail("Globs", fmt::to_string(fmt::join(globs, ", ")))
                               .detail("Root", root.string())
                               .hint(std::string(kNoProgramsHint)));
  }
  std::vector<model::Program> programs;
  std::vector<FileFailure> failures;
  // Every selected file is compiled even after one fails, so all failures are reported together.
  for (const fs::path& path : selected) {
    auto program = compile_file(root, path, registry);
    if (!program) {
      failures.push_back({path_relative(root, path), std::move(program.error())});
      continue;
    }
    // Files come in path order, so on a duplicate id the earlier path keeps the id and the later
    // file is the failure.
    const auto earlier = std::ranges::find(programs, program->id, &model::Program::id);
    if (earlier != programs.end()) {
      failures.push_back({program->file, CliError("Duplicate program id")
                                             .detail("Program", program->id)
                                             .detail("First", earlier->file)
                                             .detail("Second", program->file)
                                             .hint(std::string(kDuplicateHint))});
      continue;
    }
    programs.push_back(std::move(*program));
  }
  // A single failure is returned as it stands; two or more become one summary error.
  if (failures.size() == 1) return std::unexpected(std::move(failures.front().error));
  if (!failures.empty()) return std::unexpected(every_failure(failures));
  // Programs are ordered by id, not by file.
  std::ranges::sort(programs, {}, &model::Program::id);
  return programs;
}

CliError every_failure(const std::vector<FileFailure>& failures) {
  std::string blocks;
  for (const FileFailure& failure : failures) {
    // A blank line separates files, and each block starts like "src/a.ts: No adapter for program".
    if (!blocks.empty()) blocks += "\n\n";
    blocks += failure.file + ": " + failure.error.title();
    // Empty lines would read as the end of the file's block.
    auto add = [&](std::string_view text) {
      // Lines holding only whitespace are dropped as well.
      for (const std::string_view line : nrx_base::text::split_lines(text)) {
        if (norvane_cli::text::trim(line).empty()) continue;
        blocks += '\n';
        blocks += line;
      }
    };
    if (failure.error.message()) add(*failure.error.message());
    for (const auto& detail : failure.error.details()) {
      // A File detail naming this same file is dropped, since the block already starts with it.
      if (detail.label != kFileLabel || detail.value != failure.file)
        add(detail.label + ": " + detail.value);
    }
    if (failure.error.hint()) add(*failure.error.hint());
  }
  // With three failures, the title reads "Compilation failed in 3 files".
  return CliError(fmt::format(kEveryFailure, failures.size())).message(std::move(blocks));
}

void walk(const fs::path& dir, std::vector<fs::path>& files, const Registry& registry) {
  std::vector<DirId> ancestors;
  // The root is an ancestor from the start, so a link back to it is never followed.
  if (const auto id = dir_id(dir)) ancestors.push_back(*id);
  walk_below(dir, ancestors, files, registry);
}

std::string glob_pattern(std::string_view glob) {
  std::string pattern = "^";
  for (std::size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '*' && i + 1 < glob.size() && glob[i + 1] == '*') {
      ++i;
      if (i + 1 < glob.size() && glob[i + 1] == '/') {
        ++i;
        pattern += "(?:.*/)?";
      } else {
        pattern += ".*";
      }
    } else if (c == '*') {
      pattern += "[^/]*";
    } else if (c == '?') {
      pattern += "[^/]";
    } else {
      // Characters in kEscaped get a backslash; all others, including '/', pass through unchanged.
      if (kEscaped.find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
  }
  pattern += '$';
  return pattern;
}

// Compares component by component, so "a/b" sorts before "a-b", even though '-' comes before '/'
// when whole strings are compared.
bool path_less(const fs::path& a, const fs::path& b) {
  // std::string compares as unsigned bytes, which is the order wanted here.
  return std::ranges::lexicographical_compare(
      a, b, [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// Only whole components are compared, so root "/p/a" is not a prefix of "/p/ab/x". A trailing
// separator on either side is ignored.
std::string path_relative(const fs::path& root, const fs::path& path) {
  const std::vector<fs::path> base = components(root);
  const std::vector<fs::path> whole = components(path);
  const bool below =
      whole.size() >= base.size() && std::equal(base.begin(), base.end(), whole.begin());
  std::string out;
  for (std::size_t i = below ? base.size() : 0; i < whole.size(); ++i) {
    if (!out.empty()) out += '/';
    out += nrx_base::utf8::lossy(whole[i].native());
  }
  return out;
}

CliError artifact_not_json(std::string_view file) {
  return invalid_artifact(file, kNotJson);
}

// With an empty file name, no File detail is added.
CliError compile_failure(std::string_view title, std::string_view file, std::string_view reason) {
  CliError error = CliError(std::string(title)).message(std::string(reason));
  if (file.empty()) return error;
  return std::move(error).detail(std::string(kFileLabel), std::string(file));
}

}  // namespace norvane_adapters::compile
