/*
 * Reads a compiler test file line by line until its first blank line, which ends the header. Each
 * header line must start with the language's comment marker. A lowercase directive on such a line
 * goes to HeaderReader, which fills the TestFile's Header and keeps the line so its faults can
 * name it. At the blank line, finish() checks the directives against each other, and the rest of
 * the text is kept as the source. Refusal places are parsed the same way from header lines and
 * from a compile's message. shift_places moves a compile's line numbers from the source's lines to
 * the whole file's, so both can be compared.
 */
#include "compilers/testing/header.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace nrx_compiler_testing {
namespace {

using nlohmann::json;

// Reported in three cases: a blank first line, a header line without the comment marker, and a
// text that ends before any blank line.
constexpr std::string_view kNoHeader =
    "a test file starts with its header: comment lines saying what it expects, then a blank line";

// Strips spaces and tabs from both ends and a carriage return from the end, so "  args: [1] \r"
// gives "args: [1]". A text of only spaces and tabs gives empty. So does a lone "\r": the last
// character not in " \t\r" is then npos, and the length wraps to 0.
std::string_view trim(std::string_view text) {
  const auto start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

// The lowercase word a header line starts with when it is a directive,
// `key: value` or a flag `key`; empty for a line of description.
std::string_view directive(std::string_view line) {
  // Example: "args: [1]" gives "args", and "compiles" alone gives "compiles" as a flag. "the
  // program's comment" gives empty because a space, not a colon, follows the word. "Two runs"
  // gives empty because the uppercase letter ends the word at once.
  std::size_t end = 0;
  while (end < line.size() && line[end] >= 'a' && line[end] <= 'z') ++end;
  if (end == 0) return {};
  if (end == line.size() || line[end] == ':') return line.substr(0, end);
  return {};
}

// Accepts only a text that from_chars reads to its very end as an int: "12" gives 12, while "",
// "12x" or a number too big for int gives nullopt.
std::optional<int> number(std::string_view digits) {
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

// A refusal's place and text: "<line>:<column>: <text>".
std::optional<Refusal> placed(std::string_view text) {
  const std::size_t first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find(':', first + 1);
  // A substr starting just past the end gives an empty view, not an exception, so a text that ends
  // at its second colon fails this check.
  if (second == std::string_view::npos || text.substr(second + 1, 1) != " ") return std::nullopt;
  const auto line = number(text.substr(0, first));
  const auto column = number(text.substr(first + 1, second - first - 1));
  if (!line || !column) return std::nullopt;
  return Refusal{*line, *column, std::string(text.substr(second + 2))};
}

// Reads the header's lines into `header`, one directive at a time.
class HeaderReader {
 public:
  // Holds a reference to the Header being built, so the reader must not outlive it.
  explicit HeaderReader(Header& header) : header_(header) {}

  // Called once per directive line, in file order. line_ is set first so that every fault raised
  // while handling this directive names its line. The order of directives matters, because an
  // expectation binds to the run of the latest `args:`.
  std::optional<FileError> read(std::string_view key, std::string_view value, int line) {
    line_ = line;
    if (key == "args") return args(value);
    if (key == "expect") return expect(value);
    if (key == "error") return error(value);
    // A flag given a value, such as `compiles: yes`, is refused by flagged before its action runs.
    if (key == "suspends") return flagged(value, [&] { return expectation(Expected::Kind::suspended); });
    if (key == "compiles") return flagged(value, [&] { header_.compiles = true; return std::optional<FileError>(); });
    if (key == "effects") return effects(value);
    if (key == "event") return event(value);
    if (key == "invokes") return invokes(value);
    if (key == "file") return file(value);
    if (key == "refused") return refused(value);
    return fault("unknown directive `" + std::string(key) +
                 "`: a header knows args, expect, error, suspends, effects, event, invokes, file, refused "
                 "and compiles");
  }

  // What the header says as a whole; a run with no arguments when it names none.
  std::optional<FileError> finish() {
    // Only runs and the compiles flag count here, so a refused program may still carry effects,
    // event, invokes or file. refused_lines gets one line for each refusal, so its front exists
    // whenever refused is non-empty.
    if (!header_.refused.empty() && (!header_.runs.empty() || header_.compiles)) {
      return FileError{header_.refused_lines.front(), "a refused program is not run: no args, expect, error, "
                                                      "suspends or compiles beside `refused:`"};
    }
    if (header_.compiles && !header_.runs.empty()) {
      return FileError{header_.runs.front().line, "a program that only `compiles` is not run"};
    }
    // A header of only description, or only setup such as effects, still gets one run with empty
    // arguments, which is compared with the language itself.
    if (header_.refused.empty() && !header_.compiles && header_.runs.empty()) header_.runs.push_back(Run{});
    return std::nullopt;
  }

 private:
  std::optional<FileError> fault(std::string message) const { return FileError{line_, std::move(message)}; }

  template <class Then>
  std::optional<FileError> flagged(std::string_view value, Then then) {
    if (!value.empty()) return fault("a flag takes no value");
    return then();
  }

  std::optional<json> parsed(std::string_view value) const {
    // Parses without exceptions. A malformed text comes back discarded and becomes nullopt, so
    // each directive reports its own message rather than a JSON error.
    json out = json::parse(value, nullptr, false);
    if (out.is_discarded()) return std::nullopt;
    return out;
  }

  // A text to find: written as a JSON string, the whole text; else a fragment.
  std::optional<FileError> text_of(std::string_view value, std::string& text, bool& whole) const {
    // A value not starting with a double quote is taken as it is, inner quotes included. One that
    // does start with it must be a complete JSON string, whose escapes are decoded.
    whole = value.starts_with('"');
    if (!whole) {
      text = std::string(value);
      return std::nullopt;
    }
    const auto quoted = parsed(value);
    if (!quoted || !quoted->is_string()) return fault("a text in double quotes is a JSON string, the whole text");
    text = quoted->get<std::string>();
    return std::nullopt;
  }

  std::optional<FileError> args(std::string_view value) {
    // Each `args:` starts a new run with its own line, and the expectations that follow attach to
    // it until the next `args:`.
    const auto args = parsed(value);
    if (!args || !args->is_array()) return fault("`args:` takes the entry's arguments as a JSON array");
    header_.runs.push_back(Run{*args, std::nullopt, line_});
    return std::nullopt;
  }

  // The expectation of the last run; of a run without arguments when no
  // `args:` came before it.
  std::optional<FileError> expectation(Expected::Kind kind, json value = nullptr, std::string error = {},
                                       bool whole = false) {
    if (header_.runs.empty()) header_.runs.push_back(Run{});
    Run& run = header_.runs.back();
    // Two expectations on one run, such as `expect:` then `error:` with no `args:` between them,
    // are refused at the second.
    if (run.expected) return fault("this run already has its expectation; another run starts with `args:`");
    run.expected = Expected{kind, std::move(value), std::move(error), whole, line_};
    return std::nullopt;
  }

  std::optional<FileError> expect(std::string_view value) {
    // Any JSON value is accepted, null included, so `expect: null` expects a null result.
    const auto result = parsed(value);
    if (!result) return fault("`expect:` takes the run's result as a JSON value");
    return expectation(Expected::Kind::value, *result);
  }

  std::optional<FileError> error(std::string_view value) {
    // An empty value is refused here because text_of would accept it as an empty fragment, which
    // any error text contains.
    if (value.empty()) return fault("`error:` takes a fragment of the run's error");
    std::string text;
    bool whole = false;
    if (auto fault = text_of(value, text, whole)) return fault;
    return expectation(Expected::Kind::error, nullptr, std::move(text), whole);
  }

  std::optional<FileError> effects(std::string_view value) {
    const auto effects = parsed(value);
    if (!effects || !effects->is_object()) return fault("`effects:` takes a JSON object of keys and results");
    // update merges key by key, so several `effects:` lines add up, and a key given again takes
    // the later result.
    header_.effects.update(*effects);
    return std::nullopt;
  }

  std::optional<FileError> event(std::string_view value) {
    // A later `event:` line replaces any earlier one, and `none` also clears the name and payload.
    if (value == "none") {
      header_.events = Events{Events::Kind::none, "", nullptr};
      return std::nullopt;
    }
    const auto event = parsed(value);
    // The object must have exactly one member: {"paid": 5} gives the name paid and the payload 5,
    // while an empty object or one with two members is refused.
    if (!event || !event->is_object() || event->size() != 1) {
      return fault("`event:` takes `none` or a JSON object of one event name and its payload");
    }
    header_.events = {Events::Kind::supplied, event->begin().key(), event->begin().value()};
    return std::nullopt;
  }

  std::optional<FileError> invokes(std::string_view value) {
    const auto programs = parsed(value);
    // Iterating a JSON object visits its values, so this checks that every named test file is a
    // string.
    const auto named = [](const json& files) {
      return std::ranges::all_of(files, [](const json& file) { return file.is_string(); });
    };
    if (!programs || !programs->is_object() || !named(*programs)) {
      return fault("`invokes:` takes a JSON object of program names and the test files they run");
    }
    // A program named twice keeps the later file.
    for (const auto& [name, file] : programs->items()) header_.invokes[name] = file.get<std::string>();
    return std::nullopt;
  }

  std::optional<FileError> file(std::string_view value) {
    if (value.empty()) return fault("`file:` takes the file name the compiler is given");
    // The last `file:` line wins. The runner uses it in place of the language's default name, both
    // to compile and to find places in messages.
    header_.file = std::string(value);
    return std::nullopt;
  }

  std::optional<FileError> refused(std::string_view value) {
    // The place is split off first, and only the text after ": " goes through text_of, so a quoted
    // whole text may contain colons.
    auto refusal = placed(value);
    if (!refusal || refusal->text.empty()) return fault("`refused:` takes `<line>:<column>: <text>`");
    // The text is copied first because text_of writes into refusal->text while still reading the
    // view it was given, and that view would otherwise point into the same string.
    if (auto fault = text_of(std::string(refusal->text), refusal->text, refusal->whole)) return fault;
    header_.refused.push_back(std::move(*refusal));
    // refused_lines stays index-aligned with refused, so the runner can report each compared
    // refusal at its own header line.
    header_.refused_lines.push_back(line_);
    return std::nullopt;
  }

  Header& header_;
  int line_ = 0;
};

}  // namespace

std::expected<TestFile, FileError> read_test_file(std::string_view path, std::string_view text,
                                                  std::string_view comment) {
  TestFile out;
  out.path = std::string(path);
  HeaderReader reader(out.header);
  std::size_t start = 0;
  // Lines are numbered from 1. A last line without a newline is still read, and the loop runs out
  // without returning when no blank line comes.
  for (int line = 1; start < text.size(); ++line) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view row = text.substr(start, end - start);
    // end + 1 can pass the text's size on a last line without a newline, so the substr below
    // clamps the position with min.
    start = end + 1;
    if (trim(row).empty()) {
      if (line == 1) break;
      if (auto fault = reader.finish()) return std::unexpected(std::move(*fault));
      out.offset = line;
      out.source = std::string(text.substr(std::min(start, text.size())));
      return out;
    }
    // A code line that comes before the blank line is reported at its own line.
    if (!row.starts_with(comment)) return std::unexpected(FileError{line, std::string(kNoHeader)});
    const std::string_view rest = trim(row.substr(comment.size()));
    const std::string_view key = directive(rest);
    if (key.empty()) continue;  // a line of description
    // Skips the colon after the key when there is one: "args: [1]" gives "[1]". A bare flag such
    // as "suspends" has nothing after the key and gives an empty value.
    const std::string_view value = trim(rest.substr(key.size() + (key.size() < rest.size() ? 1 : 0)));
    if (auto fault = reader.read(key, value, line)) return std::unexpected(std::move(*fault));
  }
  // Reached when the text ends without a blank line, as with "# expect: 1\n", or after a blank
  // first line.
  return std::unexpected(FileError{1, std::string(kNoHeader)});
}

std::vector<Refusal> read_refusals(std::string_view message, std::string_view file) {
  std::vector<Refusal> out;
  // The prefix ends with a colon, so a line for "src/p.pyx" does not count as one for "src/p.py".
  const std::string prefix = std::string(file) + ":";
  std::size_t start = 0;
  // The test is <= so that the text after the last newline is read too, even when it is empty.
  while (start <= message.size()) {
    const std::size_t end = std::min(message.find('\n', start), message.size());
    const std::string_view row = message.substr(start, end - start);
    start = end + 1;
    std::optional<Refusal> refusal;
    if (row.starts_with(prefix)) refusal = placed(row.substr(prefix.size()));
    if (refusal) {
      out.push_back(std::move(*refusal));
    } else if (!out.empty()) {
      out.back().text += "\n" + std::string(row);
    } else if (!row.empty()) {
      out.push_back(Refusal{0, 0, std::string(row)});
    }
  }
  return out;
}

std::string shift_places(std::string_view text, std::string_view file, int offset) {
  const std::string prefix = std::string(file) + ":";
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    const std::size_t digits = at + prefix.size();
    std::size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const auto line = number(text.substr(digits, end - digits));
    if (!line || end >= text.size() || text[end] != ':') continue;
    // Copies everything up to the digits, then the moved number. from jumps to the colon, so the
    // column and what follows are copied later. Example: "src/p.py:5:12" with offset 4 becomes
    // "src/p.py:9:12".
    out += text.substr(from, digits - from);
    out += std::to_string(*line + offset);
    from = end;
  }
  // The text after the last moved place is copied as it is.
  return out + std::string(text.substr(from));
}

}  // namespace nrx_compiler_testing
