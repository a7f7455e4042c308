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
// and its handler.
struct Command {
  std::string_view name;
  std::vector<OptionSpec> options;
  Handler handler;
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
  };
  return *table;
}

// The options of the program itself, before the command word.
const std::vector<OptionSpec>& program_options() {
  static const std::vector<OptionSpec>* const options =
      new std::vector<OptionSpec>{{.name = "--verbose", .flag = &Options::verbose}};
  return *options;
}

// The command words joined by `separator`, the last two by `last_separator`.
std::string command_names(std::string_view separator, std::string_view last_separator) {
  const auto& table = command_table();
  std::string out;
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (i > 0) out += i + 1 == table.size() ? last_separator : separator;
    out += table[i].name;
  }
  return out;
}

// One level of the grammar: the program (which takes the command word) or one
// command.
struct Level {
  std::string prog;                  // "marrowfen-connect" or "marrowfen-connect login"
  std::vector<OptionSpec> options;   // -h/--help first
  const Command* command;            // none at the program level

  bool takes_command() const { return command == nullptr; }
};

Level make_level(std::string prog, const std::vector<OptionSpec>& options, const Command* command) {
  Level level{std::move(prog), {{.name = "--help"}}, command};
  level.options.insert(level.options.end(), options.begin(), options.end());
  return level;
}

const Level& program_level() {
  static const Level* const level = new Level(make_level(PROGRAM, program_options(), nullptr));
  return *level;
}

const Level* command_level(std::string_view name) {
  static const std::vector<Level>* const levels = [] {
    auto* made = new std::vector<Level>;
    for (const Command& command : command_table())
      made->push_back(make_level(std::string(PROGRAM) + " " + std::string(command.name), command.options, &command));
    return made;
  }();
  for (const Level& level : *levels)
    if (level.command->name == name) return &level;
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
  if (level.takes_command()) out += " [{" + command_names(",", ",") + "} ...]";
  return out + "\n";
}

std::string help(const Level& level) {
  std::string out = usage(level);
  if (level.takes_command()) {
    out += "\ncommands:\n";
    for (const Command& command : command_table()) out += "  " + std::string(command.name) + "\n";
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
        if (!command_level(arg))
          fail(level, "invalid command '" + arg + "' (choose from " + command_names(", ", ", ") + ")");
        options.command = arg;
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
    parse_level(program_level(), args, next, options, unrecognized);
    if (options.command) {
      const Level* command = command_level(*options.command);
      parse_level(*command, args, next, options, unrecognized);
      if (auto missing = missing_required(*command, options))
        fail(*command, "the following options are required: " + *missing);
      for (const auto& option : command->options)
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
                   command_names(", ", " or ").c_str());
      return EXIT_FAILURE_STATUS;
    }
    launch(argc, argv);
    return 0;
  }

  const Command& command = *command_level(*options.command)->command;
  set_up_logging(options.verbose);
  // Each command comes to hold a password or the agent's token.
  memory::keep_out_of_core_dumps();
  int exit_status = 0;
  try {
    InterruptHandling interrupt_handling;
    exit_status = command.handler(options);
  } catch (const Interrupted&) {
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
