#include <windows.h>
#include <shellapi.h>

#include "platform/console/console.h"
#include "platform/windows/utf16.h"

#include <cstdlib>

namespace marrowfen::console {
namespace {

// The console's output code page before the program switched it, put back at
// exit: the console (a cmd.exe window, say) outlives the program.
UINT g_previous_output_code_page = 0;

void restore_output_code_page() {
  if (g_previous_output_code_page != 0) ::SetConsoleOutputCP(g_previous_output_code_page);
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
  // Text written to the console is UTF-8, as everything the program prints.
  const UINT previous = ::GetConsoleOutputCP();
  if (previous != 0 && previous != CP_UTF8 && g_previous_output_code_page == 0 && ::SetConsoleOutputCP(CP_UTF8)) {
    g_previous_output_code_page = previous;
    std::atexit(&restore_output_code_page);
  }
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return argc > 0 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(windows::narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace marrowfen::console
