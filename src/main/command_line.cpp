// Program entry: the command-line grammar, logging set-up for the headless
// commands, dispatch and exit status.
//
// Grammar: `marrowfen-connect [--verbose] [COMMAND [OPTIONS]]` with the commands
// of the command table below. Long options may be shortened to any prefix that
// names only one option of their level; values follow as the next argument or
// after '='; `-h`/`--help` print the help of their level.

#include "main/command_line.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <regex>
#include <string_view>

#include "main/commands.h"
#include "main/service_commands.h"
#include "marrowfen/version.h"
#include "platform/console/console.h"
#include "platform/interrupt/interrupt.h"
#include "platform/log/logging.h"
#include "platform/memory/core_dumps.h"
#include "platform/text/display.h"

namespace marrowfen::cli {

namespace {

constexpr const char* PROGRAM = "marrowfen-connect";

// One option of a level: a flag, or an option with a value. The level's -h and
// --help is the one option with neither.
struct OptionSpec {
  std::string_view name;                                  // "--server"
  std::string_view metavar = {};                          // value placeholder in usage and help
  std::optional<std::string> Options::*value = nullptr;   // where a value goes
  bool Options::*flag = nullptr;                          // where a flag goes
  bool required = false;
  const char* fallback = nullptr;                         // the value when the option is not given

  bool takes_value() const { return value != nullptr; }
  bool is_help() const { return value == nullptr && flag == nullptr; }
};

// A command handler that ends with status 0 once it returns.
using Handler = int (*)(const Options& options);
template <void (*handler)(const Options&)>
int succeeding(const Options& options) {
  handler(options);
  return 0;
}

// One command: its word, its options (after -h/--help, which every level has)
// and its handler; or, for a group of commands (`service`), the commands of
// its own, one of which must follow its word.
struct Command {
  std::string_view name;
  std::vector<OptionSpec> options;
  Handler handler;
  std::vector<Command> commands = {};
  // The requests from outside that stop it.
  StopEvents stop_events = StopEvents::command;
};

// The program's commands, in the order usage, help and messages list them.
const std::vector<Command>& command_table() {
  static const std::vector<Command>* const table = new std::vector<Command>{
      {"login",
       {{.name = "--server", .metavar = "SERVER", .value = &Options::server, .fallback = BUILT_IN_SERVER_URL},
        {.name = "--email", .metavar = "EMAIL", .value = &Options::email, .required = true},
        {.name = "--name", .metavar = "NAME", .value = &Options::name},
        {.name = "--warehouse-id", .metavar = "WAREHOUSE_ID", .value = &Options::warehouse_id}},
       &succeeding<account_login>},
      {"pair",
       {{.name = "--server", .metavar = "SERVER", .value = &Options::server, .required = true},
        {.name = "--code", .metavar = "CODE", .value = &Options::code, .required = true},
        {.name = "--name", .metavar = "NAME", .value = &Options::name}},
       &succeeding<pair>},
      {"run", {}, &succeeding<run>},
      {"status", {{.name = "--json", .flag = &Options::json}}, &status},
      {"test-label", {{.name = "--printer", .metavar = "PRINTER", .value = &Options::printer, .required = true}},
       &test_label},
      // The system service: registered, enrolled and managed by an
      // administrator; `run` is what its service manager starts.
      {"service",
       {},
       nullptr,
       {{"install", {}, &succeeding<service_install>},
        {"pair",
         {{.name = "--server", .metavar = "SERVER", .value = &Options::server, .required = true},
          {.name = "--code", .metavar = "CODE", .value = &Options::code, .required = true},
          {.name = "--name", .metavar = "NAME", .value = &Options::name}},
         &succeeding<service_pair>},
        {"login",
         {{.name = "--server", .metavar = "SERVER", .value = &Options::server, .fallback = BUILT_IN_SERVER_URL},
          {.name = "--email", .metavar = "EMAIL", .value = &Options::email, .required = true},
          {.name = "--name", .metavar = "NAME", .value = &Options::name},
          {.name = "--warehouse-id", .metavar = "WAREHOUSE_ID", .value = &Options::warehouse_id}},
         &succeeding<service_login>},
        {"status", {{.name = "--json", .flag = &Options::json}}, &service_status},
        {"remove", {}, &succeeding<service_remove>},
        {"uninstall", {}, &succeeding<service_uninstall>},
        // Stopped by its service manager (on Windows through its control
        // handler, never by a console's events).
        {"run", {}, &succeeding<service_run>, {}, StopEvents::service}}},
  };
  return *table;
}

// The options of the program itself, before the command word.
const std::vector<OptionSpec>& program_options() {
  static const std::vector<OptionSpec>* const options =
      new std::vector<OptionSpec>{{.name = "--verbose", .flag = &Options::verbose}};
  return *options;
}

// The command words of `table` joined by `separator`, the last two by `last_separator`.
std::string command_names(const std::vector<Command>& table, std::string_view separator,
                          std::string_view last_separator) {
  std::string out;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i > 0) out += i + 1 == table.size() ? last_separator : separator;
    out += table[i].name;
  }
  return out;
}

// One level of the grammar: the program (which takes the command word), a
// group of commands (which takes the word of one of its own), or one command.
struct Level {
  std::string prog;                  // "marrowfen-connect", "marrowfen-connect login", "marrowfen-connect service pair"
  std::vector<OptionSpec> options;   // -h/--help first
  const Command* command;            // none at the program level
  const Level* parent;               // none at the program level
  const std::vector<Command>* commands;   // the words it takes, none for a command
  std::optional<std::string> Options::*word;   // where the word it takes goes

  bool takes_command() const { return commands != nullptr; }
  // A group's word must be followed by one of its commands; the program's need not.
  bool command_required() const { return takes_command() && parent != nullptr; }
};

// Every level, made once: the program's, then each command's and each group's
// own commands'. Never destroyed, and never moved once made.
const std::vector<const Level*>& levels() {
  static const std::vector<const Level*>* const made = [] {
    auto* all = new std::vector<const Level*>;
    auto add = [&](auto& self, std::string prog, const std::vector<OptionSpec>& options, const Command* command,
                   const Level* parent, const std::vector<Command>* commands,
                   std::optional<std::string> Options::*word) -> void {
      auto* level = new Level{std::move(prog), {{.name = "--help"}}, command, parent, commands, word};
      level->options.insert(level->options.end(), options.begin(), options.end());
      all->push_back(level);
      if (!commands) return;
      for (const Command& child : *commands) {
        const bool group = !child.commands.empty();
        self(self, level->prog + " " + std::string(child.name), child.options, &child, level,
             group ? &child.commands : nullptr, group ? &Options::subcommand : nullptr);
      }
    };
    add(add, PROGRAM, program_options(), nullptr, nullptr, &command_table(), &Options::command);
    return all;
  }();
  return *made;
}

const Level& program_level() { return *levels().front(); }

// The level of the command `name` that `parent` takes, or none.
const Level* child_level(const Level& parent, std::string_view name) {
  for (const Level* level : levels())
    if (level->parent == &parent && level->command->name == name) return level;
  return nullptr;
}

std::string usage(const Level& level) {
  std::string out = "usage: " + level.prog + " [-h]";
  for (const auto& option : level.options) {
    if (option.is_help()) continue;
    std::string part(option.name);
    if (option.takes_value()) part += " " + std::string(option.metavar);
    out += option.required ? " " + part : " [" + part + "]";
  }
  if (level.takes_command()) {
    const std::string words = "{" + command_names(*level.commands, ",", ",") + "} ...";
    out += level.command_required() ? " " + words : " [" + words + "]";
  }
  return out + "\n";
}

std::string help(const Level& level) {
  std::string out = usage(level);
  if (level.takes_command()) {
    out += "\ncommands:\n";
    for (const Command& command : *level.commands) out += "  " + std::string(command.name) + "\n";
  }
  out += "\noptions:\n";
  for (const auto& option : level.options) {
    if (option.is_help()) {
      out += "  -h, --help\n";
      continue;
    }
    out += "  " + std::string(option.name);
    if (option.takes_value()) out += " " + std::string(option.metavar);
    out += "\n";
  }
  return out;
}

// A parse error on its way out: the usage of the level it belongs to and the message.
struct ParseFailure {
  const Level* level;
  std::string message;
};

[[noreturn]] void fail(const Level& level, std::string message) { throw ParseFailure{&level, std::move(message)}; }

// How one argument reads at a level.
struct Token {
  enum class Kind { positional, option, unknown_option, end_of_options } kind;
  const OptionSpec* option = nullptr;
  std::optional<std::string> explicit_value = std::nullopt;  // the text after '='
};

bool looks_like_negative_number(const std::string& arg) {
  static const std::regex* const pattern = new std::regex("^-\\d+$|^-\\d*\\.\\d+$");
  return std::regex_match(arg, *pattern);
}

Token classify(const Level& level, const std::string& arg) {
  using Kind = Token::Kind;
  if (arg.empty() || arg[0] != '-' || arg == "-") return {Kind::positional};
  if (arg == "--") return {Kind::end_of_options};
  for (const auto& option : level.options) {
    if (arg == option.name || (option.is_help() && arg == "-h")) return {Kind::option, &option};
  }
  if (arg.starts_with("--")) {
    const auto eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = arg.substr(eq + 1);
    for (const auto& option : level.options)
      if (name == option.name) return {Kind::option, &option, value};
    std::vector<const OptionSpec*> candidates;
    for (const auto& option : level.options)
      if (option.name.starts_with(name)) candidates.push_back(&option);
    if (candidates.size() == 1) return {Kind::option, candidates[0], value};
    if (candidates.size() > 1) {
      std::string names;
      for (const auto* option : candidates) names += (names.empty() ? "" : ", ") + std::string(option->name);
      fail(level, "ambiguous option: " + name + " could match " + names);
    }
  }
  if (looks_like_negative_number(arg) || arg.find(' ') != std::string::npos) return {Kind::positional};
  return {Kind::unknown_option};
}

struct HelpRequested {
  const Level* level;
};

// Reads the arguments of one level from `next` on. At the program level it stops
// after the command word; at a command level it reads to the end. Arguments it
// cannot place are collected in `unrecognized`.
void parse_level(const Level& level, const std::vector<std::string>& args, std::size_t& next, Options& options,
                 std::vector<std::pair<const Level*, std::string>>& unrecognized) {
  bool options_ended = false;
  while (next < args.size()) {
    const std::string& arg = args[next++];
    const Token token = options_ended ? Token{Token::Kind::positional} : classify(level, arg);
    switch (token.kind) {
      case Token::Kind::end_of_options:
        options_ended = true;
        break;
      case Token::Kind::unknown_option:
        unrecognized.emplace_back(&level, arg);
        break;
      case Token::Kind::positional:
        if (!level.takes_command()) {
          unrecognized.emplace_back(&level, arg);
          break;
        }
        if (!child_level(level, arg))
          fail(level, "invalid command '" + arg + "' (choose from " + command_names(*level.commands, ", ", ", ") +
                          ")");
        options.*(level.word) = arg;
        return;
      case Token::Kind::option: {
        const OptionSpec& option = *token.option;
        if (!option.takes_value()) {
          if (token.explicit_value) fail(level, "option " + std::string(option.name) + " takes no value");
          if (option.is_help()) throw HelpRequested{&level};
          options.*(option.flag) = true;
          break;
        }
        std::string value;
        if (token.explicit_value) {
          value = *token.explicit_value;
        } else {
          if (next >= args.size() || options_ended ||
              classify(level, args[next]).kind != Token::Kind::positional)
            fail(level, "option " + std::string(option.name) + " expects a value");
          value = args[next++];
        }
        options.*(option.value) = std::move(value);
        break;
      }
    }
  }
}

std::optional<std::string> missing_required(const Level& level, const Options& options) {
  std::string missing;
  for (const auto& option : level.options) {
    if (option.required && !(options.*(option.value)))
      missing += (missing.empty() ? "" : ", ") + std::string(option.name);
  }
  if (missing.empty()) return std::nullopt;
  return missing;
}

void set_up_logging(bool verbose) {
  auto handler = std::make_shared<log::StreamHandler>(stderr);
  handler->set_formatter(std::make_shared<log::Formatter>("%(asctime)s %(levelname)s %(name)s: %(message)s"));
  log::Logger& root = log::root_logger();
  root.add_handler(std::move(handler));
  root.set_level(verbose ? log::DEBUG : log::INFO);
}

LaunchFunction& launch_function() {
  static LaunchFunction launch = nullptr;
  return launch;
}

}  // namespace

void set_launch_function(LaunchFunction launch) { launch_function() = launch; }

ParseResult parse_arguments(const std::vector<std::string>& args) {
  ParseResult result;
  Options& options = result.options;
  // Arguments no level could place, reported once the whole line was read (so
  // that a later -h still gives help), under the usage of the first one's level.
  std::vector<std::pair<const Level*, std::string>> unrecognized;
  try {
    std::size_t next = 0;
    const Level* level = &program_level();
    parse_level(*level, args, next, options, unrecognized);
    // Down through the command words given: a command, or a group and one of its commands.
    while (level->takes_command() && options.*(level->word)) {
      level = child_level(*level, *(options.*(level->word)));
      parse_level(*level, args, next, options, unrecognized);
    }
    if (level->command_required() && unrecognized.empty())
      fail(*level, "a command is required (choose from " + command_names(*level->commands, ", ", ", ") + ")");
    if (level->command && !level->takes_command()) {
      if (auto missing = missing_required(*level, options))
        fail(*level, "the following options are required: " + *missing);
      for (const auto& option : level->options)
        if (option.fallback && !(options.*(option.value))) options.*(option.value) = option.fallback;
    }
    if (!unrecognized.empty()) {
      std::string list;
      for (const auto& entry : unrecognized) list += (list.empty() ? "" : " ") + entry.second;
      fail(*unrecognized.front().first, "unrecognized arguments: " + list);
    }
    result.kind = ParseResult::Kind::options;
  } catch (const HelpRequested& requested) {
    result.kind = ParseResult::Kind::help;
    result.text = help(*requested.level);
    result.options = {};
  } catch (const ParseFailure& failure) {
    result.kind = ParseResult::Kind::error;
    result.text = usage(*failure.level) + std::string(failure.level->prog) + ": error: " + failure.message + "\n";
    result.options = {};
  }
  return result;
}

int main_entry(int argc, char** argv) {
  const std::vector<std::string> args = console::program_arguments(argc, argv);
  const ParseResult parsed = parse_arguments(args);
  switch (parsed.kind) {
    case ParseResult::Kind::help:
      std::fputs(parsed.text.c_str(), stdout);
      std::fflush(stdout);
      return 0;
    case ParseResult::Kind::error:
      std::fputs(parsed.text.c_str(), stderr);
      return EXIT_PARSE_ERROR;
    case ParseResult::Kind::options:
      break;
  }
  const Options& options = parsed.options;

  if (!options.command) {
    const LaunchFunction launch = launch_function();
    if (launch == nullptr) {
      std::fprintf(stderr, "%s: error: this build has no desktop; use one of the commands %s.\n", PROGRAM,
                   command_names(command_table(), ", ", " or ").c_str());
      return EXIT_FAILURE_STATUS;
    }
    // The desktop comes to hold the token and the remembered password.
    memory::keep_out_of_core_dumps();
    launch(argc, argv);
    return 0;
  }

  const Level* chosen = child_level(program_level(), *options.command);
  if (options.subcommand) chosen = child_level(*chosen, *options.subcommand);
  const Command& command = *chosen->command;
  set_up_logging(options.verbose);
  // Each command comes to hold a password or the agent's token.
  memory::keep_out_of_core_dumps();
  int exit_status = 0;
  try {
    // Ctrl-C, a termination request and a hang-up stop the command: its waits,
    // prompt and requests end, its clean-up runs, and the program ends with
    // status 0. A second one ends the program at once.
    StopSource stop;
    InterruptHandling stop_signals(command.stop_events, [stop] { stop.request_stop(); });
    Options with_stop = options;
    with_stop.stop = stop.token();
    exit_status = command.handler(with_stop);
  } catch (const Stopped&) {
    return 0;
  } catch (const std::exception& failure) {
    std::fflush(stdout);
    // Failure messages carry words of the service and of printers: shown on one
    // line, without escape sequences for the terminal and without URL secrets.
    const std::string message = text::escape_control_characters(text::redact_urls(failure.what()));
    std::fprintf(stderr, "%s: error: %s\n", PROGRAM, message.c_str());
    return EXIT_FAILURE_STATUS;
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: error: an unknown failure ended the command.\n", PROGRAM);
    return EXIT_FAILURE_STATUS;
  }
  std::fflush(stdout);
  return exit_status;
}

}  // namespace marrowfen::cli
