#include <windows.h>
#include <shellapi.h>

#include "platform/console/console.h"
#include "platform/windows/utf16.h"

namespace marrowfen::console {

std::vector<std::string> program_arguments(int argc, char** argv) {
  // Text written to the console is UTF-8, as everything the program prints.
  ::SetConsoleOutputCP(CP_UTF8);
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return argc > 0 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(windows::narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace marrowfen::console
