// The installer's helper, which Setup and the uninstaller unpack into their
// own temporary folder and run by its full path:
//   marrowfen-setup-helper.exe stop FOLDER [SECONDS]
//     Ends the running programs of the installation in FOLDER that this user
//     runs in this session: each through its own stop first (the desktop's
//     Quit, Ctrl-Break to a console copy), waiting up to SECONDS (20) for
//     them, then what is left by its process handle. Status 0 when none is
//     left, 1 otherwise.
//   marrowfen-setup-helper.exe protect FOLDER
//     Makes FOLDER, or takes an existing one, with the ACL of an all-users
//     program folder. Status 0, or 1 with the system's reason.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "platform/windows/utf16.h"
#include "setup_actions_windows.h"

namespace {

void say(const std::wstring& text) {
  std::fputs((marrowfen::windows::narrow(text) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int usage() {
  std::fputs("usage: marrowfen-setup-helper stop FOLDER [SECONDS] | protect FOLDER\n", stderr);
  return 2;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!args || count < 3) return usage();
  const std::wstring command = args[1];
  const std::wstring folder = args[2];
  if (command == L"stop" && count <= 4) {
    marrowfen::setup::StopOptions options;
    if (count == 4) {
      wchar_t* end = nullptr;
      const unsigned long seconds = std::wcstoul(args[3], &end, 10);
      if (end == args[3] || *end != L'\0' || seconds > 600) return usage();
      options.wait_ms = static_cast<DWORD>(seconds * 1000);
    }
    options.say = say;
    return marrowfen::setup::stop_installation(folder + L"\\bin", options) ? 0 : 1;
  }
  if (command == L"protect" && count == 3) {
    const DWORD error = marrowfen::setup::protect_program_folder(folder);
    if (error == ERROR_SUCCESS) {
      say(L"Protected " + folder + L".");
      return 0;
    }
    say(L"Cannot protect " + folder + L": " + marrowfen::windows::widen(marrowfen::windows::error_text(error)));
    return 1;
  }
  return usage();
}
