// Program discovery: from the project tree and its globs to compiled programs;
// and the errors every language's compiler run shares.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/model.hpp"
#include "adapters/registry.hpp"

namespace norvane_adapters::compile {

// Walks the project, selects the files the globs name, compiles each with the
// first adapter that matches it, and returns the programs sorted by id. Every
// selected file is compiled: the error of one failing file is returned as it
// is, those of several as one error that lists each file's, in path order
// (`every_failure`). Never returns part of the list.
CliResult<std::vector<model::Program>> discover(const std::filesystem::path& root,
                                                std::span<const std::string> globs,
                                                const Registry& registry);

// Appends every regular file below `dir` (links followed) that some adapter
// matches, skipping build, dependency and state directories by name. A
// directory that is also one of its own ancestors (reached again through a
// link) is not entered twice.
void walk(const std::filesystem::path& dir, std::vector<std::filesystem::path>& files,
          const Registry& registry);

// The whole-path regular expression of a glob holding "*" or "?". Braces and
// brackets stand for themselves.
std::string glob_pattern(std::string_view glob);

// Path order: component by component, each compared by its bytes.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// `path` relative to `root` (whole when it is not below it), components
// joined with "/".
std::string path_relative(const std::filesystem::path& root, const std::filesystem::path& path);

// The failing files of one discovery, in path order, each with its error.
struct FileFailure {
  std::string file;
  CliError error;
};

// Several failing files as one error: "Compilation failed in {n} files", its
// message a block per file, the blocks apart by an empty line. A block is
// the file and its error's title ("src/a.ts: Compilation failed"), then, a
// line each, what the error says beyond them: its message (a compile
// failure's refusals), its details but the file, its hint.
CliError every_failure(const std::vector<FileFailure>& failures);

// A compiler's failure: the reason (its refusals, a line each) is the message,
// printed once, above the file.
CliError compile_failure(std::string_view title, std::string_view file, std::string_view reason);

// A compiler's answer that is not JSON: "Invalid program artifact".
CliError artifact_not_json(std::string_view file);

}  // namespace norvane_adapters::compile
