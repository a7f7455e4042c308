#pragma once
// The program's command-line grammar and entry point.

#include <optional>
#include <string>
#include <vector>

#include "platform/sync/stop.h"

namespace marrowfen::cli {

inline constexpr int EXIT_PARSE_ERROR = 2;
inline constexpr int EXIT_FAILURE_STATUS = 1;

// The parsed options handed to a command handler. Options not given hold none
// (flags false), except `server` of `login`, which holds its default.
struct Options {
  bool verbose = false;
  std::optional<std::string> command;   // a command word of the table, or none
  std::optional<std::string> subcommand;   // the word after a command that has commands of its own (`service pair`)
  std::optional<std::string> server;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> warehouse_id;
  std::optional<std::string> code;
  bool json = false;                    // `status --json`
  std::optional<std::string> printer;   // `test-label --printer`
  // Not parsed: the command's stop, which main_entry hands in — Ctrl-C, a
  // termination request or a hang-up (the console's close, logoff or shutdown
  // on Windows). A handler ends soon once it comes; what it cut short throws
  // marrowfen::Stopped, which ends the program with status 0.
  StopToken stop;
};

// What parsing the arguments after the program name came to.
struct ParseResult {
  enum class Kind { options, help, error };
  Kind kind = Kind::options;
  Options options;     // for Kind::options
  std::string text;    // the help (Kind::help) or the usage and error lines (Kind::error)
};

// Parses the arguments that follow the program name. Never throws for bad input:
// a parse error comes back as Kind::error.
ParseResult parse_arguments(const std::vector<std::string>& args);

// The whole program: parse, dispatch, exit status.
int main_entry(int argc, char** argv);

}  // namespace marrowfen::cli
