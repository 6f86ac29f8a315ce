/*
 * Turns command-line words into an Invocation by matching them against a constant grammar tree of
 * Command and Arg tables rooted at kRoot. match_words walks the words and keeps one Level for each
 * matched command word. take_named and take_positional fill that level's value slots, and a word
 * naming a nested command opens a new level. finish_level checks only the deepest level. parse
 * first rejects invalid UTF-8, then calls the builder of the top-level command (levels[1]), which
 * reads the slots by id into the typed structs. Help and version end matching as Shown, and
 * parse_invocation prints that text and exits the process.
 */
#include "cli/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <utility>

#include "base/utf8.hpp"
#include "cli/text.hpp"

namespace norvane_cli::cli {
namespace {

// ---- Grammar -------------------------------------------------------------

enum class Kind { Flag, Option, Positional };

// One grammar entry. Builders find it through Level::index_of, which compares id and not
// long_name. default_value is read only by option_help, so it changes the help text and never the
// parsed value.
struct Arg {
  std::string_view id;
  Kind kind = Kind::Flag;
  std::string_view long_name;  // without the leading "--"; empty for positionals
  char short_name = 0;
  std::string_view value_name;
  bool required = false;
  std::string_view help;
  std::span<const std::string_view> accepted = {};  // empty: any value
  std::string_view default_value;
};

// Required makes finish_level stop a level that got no nested command word. With no words at all
// it shows help with exit code 2; if words were given, it fails.
enum class Nested { None, Optional, Required };

struct Match;
// Turns a completed match of a top-level command into an invocation.
using Builder = Parsed (*)(Match& match);

// A node of the grammar tree. parse calls build only on the level just below the root, so nested
// commands such as inspect carry no builder and are read by their parent's builder.
struct Command {
  std::string_view name;
  std::string_view about;
  std::span<const Arg> args = {};
  std::span<const Command> commands = {};
  Nested nested = Nested::None;
  std::string_view after_help;
  Builder build = nullptr;
  // Its words may be secrets typed by mistake: errors never repeat them.
  bool hides_words = false;
};

// These helpers return modified copies, so the tables below can be composed in constant
// expressions. with_nested and hiding_words adjust a command built here.
constexpr Command command(std::string_view name, std::string_view about,
                          std::span<const Arg> args = {}, Builder build = nullptr) {
  Command command;
  command.name = name;
  command.about = about;
  command.args = args;
  command.build = build;
  return command;
}
constexpr Command with_nested(Command command, std::span<const Command> nested, Nested rule) {
  command.commands = nested;
  command.nested = rule;
  return command;
}
constexpr Command hiding_words(Command command) {
  command.hides_words = true;
  return command;
}

constexpr std::string_view kProgramName = "norvane";
constexpr std::string_view kVersion = "1.0.2";

constexpr std::string_view kRemoteHelp = "Use Norvane Cloud instead of the local runtime";
constexpr std::string_view kJsonInputHelp = "JSON value or a path to a JSON file. Defaults to {}";
constexpr std::string_view kEffectsHelp = "`live`, or a JSON file of effect results";
constexpr std::string_view kEventsHelp =
    "JSON file mapping each event name to a payload, or to an array of payloads";
constexpr std::string_view kOutHelp = "Write the JSON report to this file";

constexpr Arg flag(std::string_view id, std::string_view long_name, std::string_view help,
                   char short_name = 0) {
  Arg arg;
  arg.id = id;
  arg.long_name = long_name;
  arg.short_name = short_name;
  arg.help = help;
  return arg;
}
// The id and the long name are the same text, so builders look options up by their long name.
// no_example is built by flag and is the one entry whose id differs from its long name
// (no-example).
constexpr Arg option(std::string_view name, std::string_view value_name, std::string_view help) {
  Arg arg = flag(name, name, help);
  arg.kind = Kind::Option;
  arg.value_name = value_name;
  return arg;
}
// Positionals are always required. take_positional fills them in the order they are declared, and
// usage shows them as <VALUE_NAME>.
constexpr Arg positional(std::string_view id, std::string_view value_name, std::string_view help) {
  Arg arg;
  arg.id = id;
  arg.kind = Kind::Positional;
  arg.value_name = value_name;
  arg.required = true;
  arg.help = help;
  return arg;
}
// The first accepted value becomes the default shown in help, so accepted must not be empty.
// take_named rejects any value outside accepted.
constexpr Arg enumerated(std::string_view name, std::string_view value_name, std::string_view help,
                         std::span<const std::string_view> accepted) {
  Arg arg = option(name, value_name, help);
  arg.accepted = accepted;
  arg.default_value = accepted.front();
  return arg;
}

constexpr Arg kRemote = flag("remote", "remote", kRemoteHelp);

constexpr std::array kInitArgs = {
    flag("force", "force", "Overwrite files that already exist", 'f'),
    option("language", "LANGUAGE", "`typescript`, `python`, or `rust`. Prompts when omitted"),
    option("name", "NAME", "Project name. Defaults to the directory name"),
    flag("example", "example", "Create the example program"),
    flag("no_example", "no-example", "Skip the example program"),
};
constexpr std::array kDevArgs = {
    option("host", "HOST", "Address to listen on. Defaults to 127.0.0.1"),
    option("port", "PORT", "Port to listen on. Defaults to 3477"),
};
constexpr std::array kDeployArgs = {
    option("program", "PROGRAM", "Deploy one program. Defaults to every discovered program"),
};
constexpr std::array kRemoteArgs = {kRemote};
// Shared by cancel, result and the nested inspect command. That is why `executions inspect ID
// --remote` lands in inspect's own remote slot.
constexpr std::array kExecutionArgs = {positional("execution", "EXECUTION", "Execution id"),
                                       kRemote};
constexpr std::array kStartArgs = {
    positional("program", "PROGRAM", "Program name"),
    option("input", "INPUT", "JSON value or a path to a JSON file. Omitted input is []"),
    kRemote,
};
constexpr std::array kSendArgs = {
    positional("execution", "EXECUTION", "Execution id"),
    positional("event", "EVENT", "Event name"),
    option("payload", "PAYLOAD", kJsonInputHelp),
    kRemote,
};
constexpr std::array kBenchArgs = {
    positional("program", "PROGRAM", "Program name"),
    option("input", "INPUT", kJsonInputHelp),
    option("effects", "EFFECTS", kEffectsHelp),
    option("events", "EVENTS", kEventsHelp),
    option("out", "OUT", kOutHelp),
};
constexpr std::array kVerifyArgs = {
    positional("program", "PROGRAM", "Program name"),
    option("input", "INPUT", kJsonInputHelp),
    enumerated("faults", "FAULTS",
               "`sample` (default) checks a spread of checkpoints. `all` checks every checkpoint",
               kFaultsNames),
    option("effects", "EFFECTS", kEffectsHelp),
    option("events", "EVENTS", kEventsHelp),
    option("out", "OUT", kOutHelp),
};
// The help text is empty, so append_section's trim_end removes the padding left after the label.
constexpr std::array kSecretNameArgs = {positional("name", "NAME", "")};

constexpr std::array kExecutionsCommands = {
    command("inspect", "Show an execution", kExecutionArgs),
};
// Only set hides its words: an unknown or extra word after `secrets set` is reported without being
// repeated. The help word after it is handled first in match_words and shows help instead.
constexpr std::array kSecretsCommands = {
    command("list", "List secret names"),
    hiding_words(
        command("set", "Set a secret. The value is read from a prompt or stdin", kSecretNameArgs)),
    command("delete", "Delete a secret", kSecretNameArgs),
};

// Declared ahead because kCommands, a constant expression, stores pointers to these builders,
// which are defined further down.
Parsed build_init(Match& match);
Parsed build_dev(Match& match);
Parsed build_deploy(Match& match);
Parsed build_programs(Match& match);
Parsed build_executions(Match& match);
Parsed build_start(Match& match);
Parsed build_send(Match& match);
Parsed build_cancel(Match& match);
Parsed build_result(Match& match);
Parsed build_bench(Match& match);
Parsed build_verify(Match& match);
Parsed build_whoami(Match& match);
Parsed build_secrets(Match& match);

// The order of this array is the order of the Commands section in the root help, and find_command
// searches it in the same order.
constexpr std::array kCommands = {
    command("init", "Create a project in the current directory", kInitArgs, build_init),
    command("dev", "Run programs on the local runtime", kDevArgs, build_dev),
    command("deploy", "Deploy this project to Norvane Cloud", kDeployArgs, build_deploy),
    command("programs", "List programs", kRemoteArgs, build_programs),
    with_nested(command("executions", "List executions", kRemoteArgs, build_executions),
                kExecutionsCommands, Nested::Optional),
    command("start", "Start a program", kStartArgs, build_start),
    command("send", "Send an event to a waiting execution", kSendArgs, build_send),
    command("cancel", "Cancel an execution", kExecutionArgs, build_cancel),
    command("result", "Show an execution result", kExecutionArgs, build_result),
    command("bench", "Measure one healthy local run", kBenchArgs, build_bench),
    command("verify", "Check that a local program recovers after a checkpoint", kVerifyArgs,
            build_verify),
    command("whoami", "Show the signed-in Norvane Cloud workspace", {}, build_whoami),
    with_nested(command("secrets", "Manage project secrets on Norvane Cloud", {}, build_secrets),
                kSecretsCommands, Nested::Required),
};

// The root has no builder. Because its nested command is Required, any match that succeeds has a
// second level, and parse builds from that level.
constexpr Command root_command() {
  Command root =
      with_nested(command(kProgramName, "Durable execution for TypeScript, Python, and Rust"),
                  kCommands, Nested::Required);
  root.after_help =
      "Local commands use `norvane dev`. `deploy`, `whoami`, and `secrets` use Norvane Cloud.\n"
      "Add `--remote` to programs, executions, start, send, result, and cancel to use Norvane "
      "Cloud.";
  return root;
}
// The address of kRoot is compared in help_text and take_named so that -V/--version is offered and
// accepted only at the root.
constexpr Command kRoot = root_command();

// ---- Texts of the parser itself --------------------------------------------

constexpr std::string_view kHelpCommand = "help";
constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kHelpFlagHelp = "Print help";
constexpr std::string_view kVersionFlagHelp = "Print version";
// Every parse failure has the same layout: the message, then the usage line of the level where
// matching stopped.
constexpr std::string_view kErrorTemplate =
    "error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n";
constexpr std::string_view kUnexpectedArgument = "unexpected argument '{}' found";
constexpr std::string_view kUnexpectedHidden =
    "unexpected argument found (not repeated: it may be a secret)\n\n"
    "  tip: pass the secret name only; the value is read from a prompt or stdin";
constexpr std::string_view kUnrecognizedCommand = "unrecognized subcommand '{}'";
constexpr std::string_view kUnexpectedValue =
    "unexpected value '{}' for '{}' found; no more were expected";
constexpr std::string_view kMissingValue = "a value is required for '{}' but none was supplied";
// For example, `--input -1` fails because "-1" looks like an argument name. The tip then reads "to
// pass '-1' as a value, use '--input=-1'".
constexpr std::string_view kHyphenValueTip = "\n\n  tip: to pass '{}' as a value, use '{}={}'";
constexpr std::string_view kInvalidValue = "invalid value '{}' for '{}'\n  [possible values: {}]";
constexpr std::string_view kDuplicate = "the argument '{}' cannot be used multiple times";
constexpr std::string_view kMissingRequired = "the following required arguments were not provided:";
constexpr std::string_view kMissingCommand = "'{}' requires a subcommand but one was not provided";
constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";
constexpr std::string_view kExampleConflict = "Pass either `--example` or `--no-example`.";
constexpr std::string_view kBadPort = "`--port` must be a positive integer.";

// ---- Matching --------------------------------------------------------------

// One matched command word with the values of its arguments; a flag that was
// given holds an empty text.
struct Level {
  const Command* command;
  std::string path;  // "norvane executions inspect", for usage lines
  std::vector<std::optional<std::string>> values;

  // values has one slot per entry of args at the same index. An empty slot means the argument was
  // not given.
  Level(const Command* c, std::string p) : command(c), path(std::move(p)), values(c->args.size()) {}

  std::size_t index_of(std::string_view id) const {
    for (std::size_t i = 0; i < command->args.size(); ++i) {
      if (command->args[i].id == id) return i;
    }
    std::abort();  // an id missing from the grammar is a bug in this file
  }
  // Any held value counts, so this also reports true for an option that was given a value.
  bool flag(std::string_view id) const { return values[index_of(id)].has_value(); }
  // The value is moved out, so each id should be read once.
  std::optional<std::string> text(std::string_view id) { return std::move(values[index_of(id)]); }
  // Unchecked dereference. It is used only for positionals, which finish_level has confirmed on
  // the deepest level, and that is the level each builder reads them from.
  std::string required(std::string_view id) { return std::move(*values[index_of(id)]); }
};

// levels[0] is the root, levels[1] the top-level command, and levels[2] a nested command when one
// was given.
struct Match {
  std::vector<Level> levels;  // the root first
};

// Why matching ended without a match: text to show, or an error.
using Stop = std::variant<Shown, CliError>;
// The outcome of one word: nothing (keep going) or a stop.
using Step = std::optional<Stop>;

// For start this gives "norvane start [OPTIONS] <PROGRAM>": input and remote are not positional,
// so [OPTIONS] appears, then the required positional. The implicit --help does not count as an
// option here.
std::string usage(const Level& level) {
  std::string out = level.path;
  bool has_options = false;
  for (const Arg& arg : level.command->args) has_options |= arg.kind != Kind::Positional;
  if (has_options) out += " [OPTIONS]";
  for (const Arg& arg : level.command->args) {
    if (arg.kind != Kind::Positional) continue;
    out += arg.required ? fmt::format(" <{}>", arg.value_name) : fmt::format(" [{}]", arg.value_name);
  }
  if (level.command->nested == Nested::Required) out += " <COMMAND>";
  if (level.command->nested == Nested::Optional) out += " [COMMAND]";
  return out;
}

std::string display_name(const Arg& arg) {
  if (arg.kind == Kind::Positional) return fmt::format("<{}>", arg.value_name);
  if (arg.kind == Kind::Option) return fmt::format("--{} <{}>", arg.long_name, arg.value_name);
  return fmt::format("--{}", arg.long_name);
}

// Builds a parse failure whose usage line comes from the level passed in. Callers pass the level
// being matched, or the root for UTF-8 errors.
CliError failure(const Level& level, std::string message) {
  return CliError::parse_failure(fmt::format(kErrorTemplate, message, usage(level)));
}

// A failure whose message repeats a word of the command line; where the
// level's words may be secrets, one that repeats nothing takes its place.
CliError unexpected(const Level& level, std::string message) {
  if (level.command->hides_words) return failure(level, std::string(kUnexpectedHidden));
  return failure(level, std::move(message));
}

// A word that names an argument rather than being a value; "-" alone is a value.
bool is_argument_name(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// ---- Help ------------------------------------------------------------------

struct HelpEntry {
  std::string label;
  std::string help;
};

// Labels are padded to the widest label in the section so the help column lines up. Nothing is
// printed for an empty section, not even the heading.
void append_section(std::string& out, std::string_view heading,
                    const std::vector<HelpEntry>& entries) {
  if (entries.empty()) return;
  std::size_t width = 0;
  for (const HelpEntry& entry : entries) width = std::max(width, entry.label.size());
  out += fmt::format("\n{}:\n", heading);
  for (const HelpEntry& entry : entries) {
    std::string line = "  ";
    text::append_padded(line, entry.label, width);
    line += "  ";
    line += entry.help;
    out += text::trim_end(line);
    out += '\n';
  }
}

std::string option_help(const Arg& arg) {
  std::string help(arg.help);
  if (!arg.default_value.empty()) help += fmt::format(" [default: {}]", arg.default_value);
  if (!arg.accepted.empty())
    help += fmt::format(" [possible values: {}]", fmt::join(arg.accepted, ", "));
  return help;
}

// The "help" command entry is added only when the command has nested commands. Options without a
// short name get four spaces, the width of "-f, ", so long names align.
std::string help_text(const Level& level) {
  const Command& command = *level.command;
  std::string out;
  if (!command.about.empty()) out += fmt::format("{}\n\n", command.about);
  out += fmt::format("Usage: {}\n", usage(level));

  std::vector<HelpEntry> commands;
  for (const Command& nested : command.commands) {
    commands.push_back({std::string(nested.name), std::string(nested.about)});
  }
  if (!commands.empty())
    commands.push_back({std::string(kHelpCommand), std::string(kHelpCommandAbout)});
  append_section(out, "Commands", commands);

  std::vector<HelpEntry> positionals;
  std::vector<HelpEntry> options;
  for (const Arg& arg : command.args) {
    if (arg.kind == Kind::Positional) {
      positionals.push_back({display_name(arg), std::string(arg.help)});
      continue;
    }
    const std::string prefix = arg.short_name != 0 ? fmt::format("-{}, ", arg.short_name) : "    ";
    options.push_back({prefix + display_name(arg), option_help(arg)});
  }
  options.push_back({"-h, --help", std::string(kHelpFlagHelp)});
  if (&command == &kRoot) options.push_back({"-V, --version", std::string(kVersionFlagHelp)});
  append_section(out, "Arguments", positionals);
  append_section(out, "Options", options);

  if (!command.after_help.empty()) out += fmt::format("\n{}\n", command.after_help);
  return out;
}

// Exact, case-sensitive match on the name. It returns nullptr when no child has that name, and
// callers turn that into an unrecognized-subcommand failure.
const Command* find_command(const Command& parent, std::string_view name) {
  for (const Command& nested : parent.commands) {
    if (nested.name == name) return &nested;
  }
  return nullptr;
}

// `help [COMMAND]...` below `level`: the help of the named command.
Stop nested_help(const Level& level, std::span<const std::string> words) {
  // Walks the words from the given level down, and each word must name a child. For example,
  // `norvane help executions inspect` shows the help of "norvane executions inspect" with exit
  // code 0.
  Level target(level.command, level.path);
  for (const std::string& word : words) {
    const Command* nested = find_command(*target.command, word);
    if (nested == nullptr) {
      return unexpected(target, fmt::format(kUnrecognizedCommand, word));
    }
    target = Level(nested, fmt::format("{} {}", target.path, word));
  }
  return Shown{help_text(target), 0};
}

// ---- The matcher -----------------------------------------------------------

const Arg* find_named(const Command& command, std::string_view long_name, char short_name) {
  // Matches by long name when one was given, otherwise by short name. Positionals are skipped.
  for (const Arg& arg : command.args) {
    if (arg.kind == Kind::Positional) continue;
    if (!long_name.empty() ? arg.long_name == long_name : arg.short_name == short_name) return &arg;
  }
  return nullptr;
}

// Handles a word naming an argument of `level`; an option may take the next word.
Step take_named(Level& level, std::string_view word, std::span<const std::string> args,
                std::size_t& pos) {
  // Accepts "--name", "--name=value" or "-x". Longer single-dash words such as "-ab" are rejected,
  // so short flags cannot be bundled. "--=v" yields an empty long name and fails.
  std::string_view long_name;
  char short_name = 0;
  std::optional<std::string_view> attached;
  if (word.starts_with("--")) {
    const std::string_view body = word.substr(2);
    const std::size_t eq = body.find('=');
    long_name = body.substr(0, eq);
    if (eq != std::string_view::npos) attached = body.substr(eq + 1);
    if (long_name.empty())
      return unexpected(level, fmt::format(kUnexpectedArgument, word));
  } else if (word.size() == 2) {
    short_name = word[1];
  } else {
    return unexpected(level, fmt::format(kUnexpectedArgument, word));
  }

  // --help is accepted at every level, but --version only at the root. Both stop matching at once,
  // before any later word is looked at.
  const bool is_root = level.command == &kRoot;
  const bool help = long_name == "help" || short_name == 'h';
  const bool version = is_root && (long_name == "version" || short_name == 'V');
  if ((help || version) && attached) {
    return unexpected(level,
                      fmt::format(kUnexpectedValue, *attached, help ? "--help" : "--version"));
  }
  if (help) return Shown{help_text(level), 0};
  if (version) return Shown{fmt::format("{} {}\n", kProgramName, kVersion), 0};

  const Arg* arg = find_named(*level.command, long_name, short_name);
  if (arg == nullptr) return unexpected(level, fmt::format(kUnexpectedArgument, word));
  // arg points into this command's args span, so its offset from the start is the index of its
  // value slot.
  std::optional<std::string>& slot =
      level.values[static_cast<std::size_t>(arg - level.command->args.data())];
  // Giving the same argument twice fails, including a flag repeated or an option given once with
  // "=" and once without.
  if (slot) return failure(level, fmt::format(kDuplicate, display_name(*arg)));

  if (arg->kind == Kind::Flag) {
    if (attached) {
      return unexpected(level, fmt::format(kUnexpectedValue, *attached, display_name(*arg)));
    }
    // The empty text marks a flag as given. A flag never gets any other value.
    slot = std::string();
    return std::nullopt;
  }

  std::string_view value;
  if (attached) {
    value = *attached;
  } else if (pos < args.size() && !is_argument_name(args[pos])) {
    value = args[pos++];
  } else {
    std::string message = fmt::format(kMissingValue, display_name(*arg));
    if (pos < args.size()) {
      message += fmt::format(kHyphenValueTip, args[pos],
                             fmt::format("--{}", arg->long_name), args[pos]);
    }
    return failure(level, std::move(message));
  }
  if (!arg->accepted.empty() &&
      std::find(arg->accepted.begin(), arg->accepted.end(), value) == arg->accepted.end()) {
    return failure(level, fmt::format(kInvalidValue, value, display_name(*arg),
                                      fmt::join(arg->accepted, ", ")));
  }
  slot = std::string(value);
  return std::nullopt;
}

// Fills the first empty positional slot in declaration order; for send that is the execution, then
// the event. A word beyond the last positional fails.
Step take_positional(Level& level, const std::string& word) {
  for (std::size_t i = 0; i < level.command->args.size(); ++i) {
    if (level.command->args[i].kind != Kind::Positional || level.values[i]) continue;
    level.values[i] = word;
    return std::nullopt;
  }
  return unexpected(level, fmt::format(kUnexpectedArgument, word));
}

// After the last word of a level: a required command or argument may be missing.
Step finish_level(const Level& level, bool given_words) {
  if (level.command->nested == Nested::Required) {
    if (!given_words) return Shown{help_text(level), 2};
    return failure(level, fmt::format(kMissingCommand, level.path));
  }
  std::string missing;
  for (std::size_t i = 0; i < level.command->args.size(); ++i) {
    const Arg& arg = level.command->args[i];
    if (arg.required && !level.values[i]) missing += fmt::format("\n  {}", display_name(arg));
  }
  if (missing.empty()) return std::nullopt;
  return failure(level, std::string(kMissingRequired) + missing);
}

// The level reference is taken again on each round of the outer loop, because emplace_back may
// reallocate levels. Once "--" is seen, every later word is a positional, even at a command that
// has nested commands.
std::expected<Match, Stop> match_words(std::span<const std::string> args) {
  Match match;
  match.levels.emplace_back(&kRoot, std::string(kProgramName));
  std::size_t pos = 0;
  for (;;) {
    Level& level = match.levels.back();
    const std::size_t level_start = pos;
    bool only_positionals = false;
    const Command* descend = nullptr;
    while (pos < args.size() && descend == nullptr) {
      const std::string& word = args[pos++];
      Step step;
      if (!only_positionals && word == "--") {
        only_positionals = true;
      } else if (!only_positionals && is_argument_name(word)) {
        step = take_named(level, word, args, pos);
      } else if (!level.command->commands.empty() && !only_positionals) {
        // Everything after `help` is handed to nested_help, so no later word is matched as an
        // argument.
        if (word == kHelpCommand) return std::unexpected(nested_help(level, args.subspan(pos)));
        descend = find_command(*level.command, word);
        if (descend == nullptr)
          step = failure(level, fmt::format(kUnrecognizedCommand, word));
      } else {
        step = take_positional(level, word);
      }
      if (step) return std::unexpected(std::move(*step));
    }
    if (descend != nullptr) {
      std::string path = fmt::format("{} {}", level.path, descend->name);
      match.levels.emplace_back(descend, std::move(path));
      continue;
    }
    if (Step step = finish_level(level, pos > level_start))
      return std::unexpected(std::move(*step));
    return match;
  }
}

// ---- Building the invocation -----------------------------------------------

// A decimal floating-point text that is a whole number from 1 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  // from_chars reads the same grammar but refuses a leading plus sign.
  const std::string_view number = text.starts_with('+') ? text.substr(1) : text;
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  if (!std::isfinite(value) || std::trunc(value) != value || value <= 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// levels[1] exists after any successful match, because the root requires a nested command.
Level& command_level(Match& match) { return match.levels[1]; }

// Passing both flags is a plain error with no usage line. When neither is given, example keeps its
// default.
Parsed build_init(Match& match) {
  Level& level = command_level(match);
  const bool example = level.flag("example");
  const bool no_example = level.flag("no_example");
  if (example && no_example) return CliError::plain(std::string(kExampleConflict));
  Init init;
  init.force = level.flag("force");
  init.language = level.text("language");
  init.name = level.text("name");
  if (example || no_example) init.example = example;
  return Invocation(std::move(init));
}

Parsed build_dev(Match& match) {
  Level& level = command_level(match);
  Dev dev;
  dev.host = level.text("host");
  // The port is checked here and not in the matcher, so a bad value gives the plain kBadPort error
  // instead of a usage failure.
  if (const auto port_text = level.text("port")) {
    dev.port = parse_port(*port_text);
    if (!dev.port) return CliError::plain(std::string(kBadPort));
  }
  return Invocation(std::move(dev));
}

Parsed build_deploy(Match& match) {
  return Invocation(Deploy{.program = command_level(match).text("program")});
}

Parsed build_programs(Match& match) {
  return Invocation(Programs{.remote = command_level(match).flag("remote")});
}

// Two levels mean the listing. Otherwise levels[2] is inspect, and remote may come from either
// level, as in `executions --remote inspect ID` or `executions inspect ID --remote`.
Parsed build_executions(Match& match) {
  const bool remote = command_level(match).flag("remote");
  if (match.levels.size() == 2) return Invocation(Executions{.remote = remote});
  Level& inspect = match.levels[2];
  return Invocation(Inspect{.execution = inspect.required("execution"),
                            .remote = remote || inspect.flag("remote")});
}

Parsed build_start(Match& match) {
  Level& level = command_level(match);
  return Invocation(Start{.program = level.required("program"),
                          .input = level.text("input"),
                          .remote = level.flag("remote")});
}

Parsed build_send(Match& match) {
  Level& level = command_level(match);
  return Invocation(Send{.execution = level.required("execution"),
                         .event = level.required("event"),
                         .payload = level.text("payload"),
                         .remote = level.flag("remote")});
}

Parsed build_cancel(Match& match) {
  Level& level = command_level(match);
  return Invocation(
      Cancel{.execution = level.required("execution"), .remote = level.flag("remote")});
}

Parsed build_result(Match& match) {
  Level& level = command_level(match);
  return Invocation(
      Result{.execution = level.required("execution"), .remote = level.flag("remote")});
}

Parsed build_bench(Match& match) {
  Level& level = command_level(match);
  return Invocation(Bench{.program = level.required("program"),
                          .input = level.text("input"),
                          .effects = level.text("effects"),
                          .events = level.text("events"),
                          .out = level.text("out")});
}

// take_named has already limited faults to the accepted names. When the option is absent, the
// empty text goes to parse_faults and any failure there falls back to Faults::Sample.
Parsed build_verify(Match& match) {
  Level& level = command_level(match);
  const auto faults = level.text("faults");
  return Invocation(Verify{.program = level.required("program"),
                           .input = level.text("input"),
                           .effects = level.text("effects"),
                           .events = level.text("events"),
                           .out = level.text("out"),
                           .faults = parse_faults(faults.value_or("")).value_or(Faults::Sample)});
}

Parsed build_whoami(Match&) { return Invocation(Whoami{}); }

// levels[2] always exists here because secrets requires a nested command. `list` leaves action as
// constructed, and the name is read only when the action is not List.
Parsed build_secrets(Match& match) {
  Level& level = match.levels[2];
  SecretsCommand command;
  if (level.command->name == "set") command.action = SecretsCommand::Action::Set;
  if (level.command->name == "delete") command.action = SecretsCommand::Action::Delete;
  if (command.action != SecretsCommand::Action::List) command.name = level.required("name");
  return Invocation(Secrets{std::move(command)});
}

}  // namespace

// Every word is checked for valid UTF-8 before matching, and a failure is reported with the root's
// usage line.
Parsed parse(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (!nrx_base::utf8::is_valid(arg))
      return failure(Level(&kRoot, std::string(kProgramName)), std::string(kInvalidUtf8));
  }
  auto match = match_words(args);
  if (!match)
    return std::visit([](auto& stop) -> Parsed { return std::move(stop); }, match.error());
  return command_level(*match).command->build(*match);
}

// Shown text goes to stdout and the process exits with its code: 0 for help and version, 2 for a
// command shown without its required subcommand. Callers therefore get only an invocation or an
// error back.
CliResult<Invocation> parse_invocation(std::span<const std::string> args) {
  Parsed parsed = parse(args);
  if (auto* shown = std::get_if<Shown>(&parsed)) {
    std::fwrite(shown->text.data(), 1, shown->text.size(), stdout);
    std::exit(shown->code);  // flushes standard output
  }
  if (auto* error = std::get_if<CliError>(&parsed)) return std::unexpected(std::move(*error));
  return std::move(std::get<Invocation>(parsed));
}

}  // namespace norvane_cli::cli
