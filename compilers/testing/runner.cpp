/*
 * Runs a language's compiler test files as a parameterised GoogleTest suite, with files() listing
 * the test files under the language's tests folder as parameters. A Batch, built while the suite
 * is current, reads the files this process will run plus the programs they invoke. It compiles all
 * of them in one call, then asks the language itself, in one more call, for the answer of every
 * run without an expectation. Each test then calls check for its file, which either compares
 * refusals or runs the artifact on the SQLite host once per run and compares the outcome. Places
 * in messages are moved from source lines to whole-file lines before they are compared or shown.
 */
#include "compilers/testing/runner.hpp"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace nrx_compiler_testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether the file at `path` is a test file of `language`, and its path
// without its extension.
std::optional<std::string> stem_of(const std::string& path, const Language& language) {
  // The first listed extension the path ends with decides. A path that is only the extension, such
  // as ".py", is not a test file.
  for (const auto& extension : language.extensions) {
    if (path.size() > extension.size() && path.ends_with(extension)) {
      return path.substr(0, path.size() - extension.size());
    }
  }
  return std::nullopt;
}

}  // namespace

json to_json(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return *value.get_if<Value::Bool>();
    case Value::Kind::Number: {
      const double x = *value.get_if<Value::Number>();
      // NaN and the infinities have no JSON number, so they become strings. Integral values below
      // 1e15 in size become integers so they print without a fraction: 2.0 dumps as 2 while 2.5
      // stays 2.5. The bound keeps the cast within int64.
      if (std::isnan(x)) return "NaN";
      if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
      if (std::trunc(x) == x && std::fabs(x) < 1e15) return static_cast<std::int64_t>(x);
      return x;
    }
    case Value::Kind::String:
      return *value.get_if<Value::String>();
    case Value::Kind::Array: {
      json out = json::array();
      for (const auto& element : *value.get_if<Value::Array>()) out.push_back(to_json(element));
      return out;
    }
    case Value::Kind::Object: {
      json out = json::object();
      for (const auto& [key, member] : *value.get_if<Value::Object>()) out[key] = to_json(member);
      return out;
    }
    case Value::Kind::Undefined:
    case Value::Kind::Ref:
      break;
  }
  // Undefined values and references have no JSON form and become the text "<undefined>", which
  // stays distinct from null in an answer.
  return "<undefined>";
}

Value to_value(const json& plain) {
  if (plain.is_null()) return Value::null();
  if (plain.is_boolean()) return Value::boolean(plain.get<bool>());
  // Every JSON number becomes a double, integers included.
  if (plain.is_number()) return Value::number(plain.get<double>());
  if (plain.is_string()) return Value::string(plain.get<std::string>());
  if (plain.is_array()) {
    Value::Array elements;
    for (const auto& element : plain) elements.push_back(to_value(element));
    return Value::array(std::move(elements));
  }
  Value::Object members;
  for (const auto& [key, member] : plain.items()) members.emplace(key, to_value(member));
  return Value::object(std::move(members));
}

std::vector<Value> to_values(const json& args) {
  std::vector<Value> values;
  for (const auto& arg : args) values.push_back(to_value(arg));
  return values;
}

Outcome outcome(const std::expected<nrx_host_sqlite::runtime::RunResult, nrx_host_sqlite::HostError>& result) {
  // A host error has no continuation status, so it gets the status text "host error" and the
  // host's message as its error.
  if (!result) return {"host error", nullptr, result.error().display()};
  Outcome out{std::string(nrx_state::continuation::to_string(result->status)), nullptr, ""};
  if (result->result) out.value = to_json(*result->result);
  if (result->error) out.error = *result->error;
  return out;
}

Outcome run(std::string_view artifact, const json& args, const HostSetup& setup, Sync sync,
            std::string_view execution_id) {
  return outcome(nrx_host_sqlite::test::run_artifact(artifact, to_values(args), sync, setup, execution_id));
}

json answer(const Outcome& outcome) {
  // This is the form compared with the language's own answers: a completed run as {"value": v} and
  // a failed one as {"error": e}. Any other status, such as suspended or host error, keeps both
  // its status and its error, so a different status does not compare equal.
  if (outcome.status == "completed") return {{"value", outcome.value}};
  if (outcome.status == "failed") return {{"error", outcome.error}};
  return {{"status", outcome.status}, {"error", outcome.error}};
}

std::string describe(const Outcome& outcome) {
  std::string out = outcome.status;
  // Gives text such as "completed 3" or "failed: negative"; a value is printed only for a
  // completed run.
  if (outcome.status == "completed") out += " " + outcome.value.dump();
  if (!outcome.error.empty()) out += ": " + outcome.error;
  return out;
}

HostSetup canned(json effects) {
  // The effects are moved into the closure, so the setup can run after the caller's json is gone.
  // Each key's canned result replaces any earlier one on the host.
  return [effects = std::move(effects)](nrx_host_sqlite::SqliteHost& host) {
    for (const auto& [key, value] : effects.items()) host.canned_results[key] = to_value(value);
  };
}

::testing::internal::ParamGenerator<FileName> files(const Language& language) {
  std::vector<FileName> out;
  std::error_code error;
  // Iteration stops at the first filesystem error and keeps the files found so far. Paths are
  // relative with forward slashes, the same keys that read stores and that `invokes:` names.
  for (fs::recursive_directory_iterator it(language.tests, error), end; !error && it != end; it.increment(error)) {
    const std::string path = fs::relative(it->path(), language.tests).generic_string();
    if (it->is_regular_file() && stem_of(path, language)) out.push_back({path});
  }
  // Sorted by path, so the order of the parameters does not depend on the order of the directory
  // walk.
  std::ranges::sort(out, {}, &FileName::path);
  return ::testing::ValuesIn(out);
}

std::string test_name(const ::testing::TestParamInfo<FileName>& info) {
  // GoogleTest names allow only letters, digits and underscores. The text from the last dot on is
  // dropped first, so "runs/child.py" becomes "runs_child".
  std::string out = info.param.path.substr(0, info.param.path.rfind('.'));
  for (char& c : out) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return out;
}

// The files of the suite this process runs, and the programs they invoke:
// GoogleTest has chosen the process's share before the suite starts, and a
// test's parameter prints as its file's path.
Batch::Batch(const Language& language) : language_(language) {
  ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, a write to a closed pipe fails with an error instead of ending the
  // process. Only tests still to run after filtering and sharding are read, each under its
  // parameter as printed.
  const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
  for (int i = 0; suite != nullptr && i < suite->total_test_count(); ++i) {
    const ::testing::TestInfo* info = suite->GetTestInfo(i);
    if (info->should_run() && info->value_param() != nullptr) read(info->value_param(), true);
  }
  // Invoked files are collected first so that entries_ is not changed while it is walked. They are
  // read untested, so they are compiled but neither checked nor asked of the language itself.
  std::vector<std::string> invoked;
  for (const auto& [path, entry] : entries_) {
    if (!entry.file) continue;
    for (const auto& [program, child] : entry.file->header.invokes) invoked.push_back(child);
  }
  for (const auto& child : invoked) read(child, false);
  // Both batch calls happen here, before any test checks its file, so check only reads what they
  // stored.
  compile_all();
  reference_all();
}

void Batch::read(const std::string& path, bool tested) {
  // A path already read is skipped, so a file both tested and invoked is read once and keeps
  // tested.
  if (entries_.contains(path)) return;
  const auto text = read_text(language_.tests / path);
  auto file = text ? read_test_file(path, *text, language_.comment)
                   : std::unexpected(FileError{1, "cannot read " + (language_.tests / path).string()});
  entries_.emplace(path, Entry{std::move(file), {}, {}, tested});
}

// A header's `file:` replaces the language's default name, both for compiling and for finding
// places in messages.
std::string Batch::file_of(const TestFile& file) const { return file.header.file.value_or(language_.file); }

void Batch::compile_all() {
  std::vector<Source> sources;
  std::vector<Entry*> compiled;
  for (auto& [path, entry] : entries_) {
    if (!entry.file) continue;
    // Files with a header fault are not compiled. sources and compiled stay index-aligned, so
    // answer i belongs to compiled[i].
    sources.push_back({file_of(*entry.file), entry.file->source});
    compiled.push_back(&entry);
  }
  if (sources.empty()) return;
  auto answers = language_.compile(sources);
  if (answers.size() != sources.size()) {
    ADD_FAILURE() << "the batch compile gave " << answers.size() << " answers for " << sources.size() << " files";
    // resize pads missing answers with a refusal that says so, or drops extra ones, so the loop
    // below stays within both vectors.
    answers.resize(sources.size(), Compiled{std::nullopt, "no answer from the batch compile", {}});
  }
  for (std::size_t i = 0; i < compiled.size(); ++i) compiled[i]->compiled = std::move(answers[i]);
}

void Batch::reference_all() {
  std::vector<ReferenceRun> runs;
  std::vector<Entry*> owners;
  for (auto& [path, entry] : entries_) {
    // Only runs without an expectation in tested files are asked of the language itself, in file
    // order and then run order; check_runs consumes the answers in that same order.
    if (!entry.file || !entry.tested) continue;
    for (const Run& run : entry.file->header.runs) {
      if (run.expected) continue;
      runs.push_back({file_of(*entry.file), entry.file->source, run.args});
      owners.push_back(&entry);
    }
  }
  // With no reference function, each such run later fails for having no answer.
  if (runs.empty() || !language_.reference) return;
  const auto answers = language_.reference(runs);
  if (answers.size() != runs.size()) {
    ADD_FAILURE() << "the language itself gave " << answers.size() << " answers for " << runs.size() << " runs";
  }
  // owners has one entry per run, so a file with two such runs gets two answers in order. Answers
  // beyond either count are dropped.
  for (std::size_t i = 0; i < std::min(answers.size(), owners.size()); ++i) owners[i]->references.push_back(answers[i]);
}

void Batch::check(const FileName& name) const {
  const std::string where = (language_.tests / name.path).string();
  const auto found = entries_.find(name.path);
  // Reached when this process's batch did not read this parameter, since only files read in the
  // constructor have entries.
  if (found == entries_.end()) {
    ADD_FAILURE_AT(where.c_str(), 1) << "the batch of this process did not read the file";
    return;
  }
  const Entry& entry = found->second;
  if (!entry.file) {
    ADD_FAILURE_AT(where.c_str(), entry.file.error().line) << entry.file.error().message;
    return;
  }
  const TestFile& file = *entry.file;
  // A program expected to be refused is never run, even when it compiled.
  if (!file.header.refused.empty()) return check_refusals(file, entry.compiled, where);
  if (!entry.compiled.artifact) {
    // An unexpected refusal is reported at the first source line, offset + 1, with its places
    // moved into the whole file's lines.
    ADD_FAILURE_AT(where.c_str(), file.offset + 1)
        << "refused:\n" << shift_places(entry.compiled.refusal, file_of(file), file.offset);
    return;
  }
  // A `compiles` program passes once it compiles.
  if (!file.header.compiles) check_runs(file, entry, where);
}

void Batch::check_refusals(const TestFile& file, const Compiled& compiled, const std::string& where) const {
  const auto& expected = file.header.refused;
  const auto& lines = file.header.refused_lines;
  if (compiled.artifact) {
    ADD_FAILURE_AT(where.c_str(), lines.front()) << "compiled, where it is to be refused";
    return;
  }
  // Places are moved before they are read so that they compare with the header's places, which
  // count the whole file's lines.
  const std::string message = shift_places(compiled.refusal, file_of(file), file.offset);
  const auto actual = read_refusals(message, file_of(file));
  for (std::size_t i = 0; i < std::max(expected.size(), actual.size()); ++i) {
    // Each comparison is reported at its own `refused:` line, or at the last one for refusals
    // beyond the expected count. With two expected and three given, the third is reported at the
    // second line.
    const int line = lines[std::min(i, lines.size() - 1)];
    if (i >= actual.size()) {
      ADD_FAILURE_AT(where.c_str(), line) << "no refusal " << i + 1 << "; the compile gave:\n" << message;
      continue;
    }
    const Refusal& got = actual[i];
    const std::string said = std::to_string(got.line) + ":" + std::to_string(got.column) + ": " + got.text;
    if (i >= expected.size()) {
      ADD_FAILURE_AT(where.c_str(), line) << "a refusal not expected: " << said;
      continue;
    }
    const Refusal& want = expected[i];
    // A whole text must equal the refusal's text; a fragment need only occur in it.
    const bool text = want.whole ? got.text == want.text : got.text.find(want.text) != std::string::npos;
    if (got.line != want.line || got.column != want.column || !text) {
      ADD_FAILURE_AT(where.c_str(), line) << "refusal " << i + 1 << " is to be at " << want.line << ":"
                                          << want.column << (want.whole ? " and say: " : " and hold: ") << want.text
                                          << "\nthe compile gave: " << said;
    }
  }
}

std::optional<HostSetup> Batch::setup_of(const TestFile& file, const Compiled& compiled,
                                         const std::string& where) const {
  std::map<std::string, std::string, std::less<>> children;
  for (const auto& [program, path] : file.header.invokes) {
    const auto found = entries_.find(path);
    const char* fault = found == entries_.end()    ? "is no test file"
                        : !found->second.file             ? "has a fault in its header"
                        : !found->second.compiled.artifact ? "is refused"
                                                           : nullptr;
    if (fault != nullptr) {
      ADD_FAILURE_AT(where.c_str(), 1) << "`" << program << "` runs " << path << ", which " << fault;
      return std::nullopt;
    }
    children[program] = *found->second.compiled.artifact;
  }
  // The closure copies what it needs, so it can be used after this call returns. It applies the
  // compile's own setup first, then the header's effects, which replace canned results of the same
  // key, then the child programs and the events. With `armed`, the host's event settings are left
  // as they are.
  return [own = compiled.setup, effects = file.header.effects, events = file.header.events,
          children = std::move(children)](nrx_host_sqlite::SqliteHost& host) {
    if (own) own(host);
    for (const auto& [key, value] : effects.items()) host.canned_results[key] = to_value(value);
    for (const auto& [program, artifact] : children) host.child_programs[program] = artifact;
    if (events.kind == Events::Kind::none) host.payload_armed = false;
    if (events.kind == Events::Kind::supplied) {
      host.supplied_event = events.name;
      host.supplied_payload = to_value(events.payload);
    }
  };
}

void Batch::check_runs(const TestFile& file, const Entry& entry, const std::string& where) const {
  const auto setup = setup_of(file, entry.compiled, where);
  if (!setup) return;
  // Indexes entry.references, which holds answers only for runs without an expectation, in header
  // order.
  std::size_t reference = 0;
  for (const Run& run : file.header.runs) {
    Outcome got = nrx_compiler_testing::run(*entry.compiled.artifact, run.args, *setup, Sync::full,
                                            language_.execution_id);
    // The error's places are moved into file lines before any comparison or message.
    got.error = shift_places(got.error, file_of(file), file.offset);
    const std::string args = "args " + run.args.dump() + ": ";
    if (!run.expected) {
      const int line = std::max(run.line, 1);
      if (reference >= entry.references.size()) {
        ADD_FAILURE_AT(where.c_str(), line) << args << "no expectation, and no answer of the language itself";
        continue;
      }
      const json& want = entry.references[reference++];
      // Compared as JSON in answer's form, so the status and the value or error text must all
      // agree.
      if (answer(got) != want) {
        ADD_FAILURE_AT(where.c_str(), line) << args << "the engine gives " << answer(got).dump()
                                            << "\nthe language itself " << want.dump();
      }
      continue;
    }
    const Expected& want = *run.expected;
    const char* at = where.c_str();
    switch (want.kind) {
      case Expected::Kind::value:
        // The run must complete, and its JSON value must equal the header's.
        if (got.status != "completed" || got.value != want.value) {
          ADD_FAILURE_AT(at, want.line) << args << "expected " << want.value.dump() << ", the run gave "
                                        << describe(got);
        }
        break;
      case Expected::Kind::error: {
        // A whole error must match exactly, while a fragment need only occur; both are checked
        // after the places are moved.
        const bool said = want.whole ? got.error == want.error : got.error.find(want.error) != std::string::npos;
        if (got.status != "failed" || !said) {
          ADD_FAILURE_AT(at, want.line) << args << "expected a failure " << (want.whole ? "saying: " : "holding: ")
                                        << want.error << "\nthe run gave " << describe(got);
        }
        break;
      }
      case Expected::Kind::suspended:
        // A suspended expectation checks only the status.
        if (got.status != "suspended") {
          ADD_FAILURE_AT(at, want.line) << args << "expected it to stay suspended, the run gave " << describe(got);
        }
        break;
    }
  }
}

}  // namespace nrx_compiler_testing
