#pragma once
// What the installer and the uninstaller need done that NSIS cannot do
// safely itself (marrowfen-setup-helper.exe runs these):
//   - ending this installation's running programs through their own stop
//     first, and only then, by process handle, what is left of them;
//   - giving an all-users program folder an ACL of its own.

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace marrowfen::setup {

// The desktop's one-desktop claim, which a quit request is sent to.
inline constexpr const char* DESKTOP_INSTANCE_NAME = "marrowfen-connect";
// The console program: its copies are asked through their console.
inline constexpr const wchar_t* CONSOLE_PROGRAM = L"marrowfen-connect.exe";

// One running program of the installation.
struct RunningCopy {
  DWORD process_id = 0;
  std::wstring image;  // the program's full path
};

// The running processes whose program lies directly in `bin_folder`, run by
// this process's user in its session (other users' and other sessions' are
// never listed, nor this process).
std::vector<RunningCopy> running_copies(const std::wstring& bin_folder);

struct StopOptions {
  // How long the copies that were asked may take to end by themselves.
  DWORD wait_ms = 20000;
  // Told of each step, for the installer's log.
  std::function<void(const std::wstring&)> say = nullptr;
};

// Ends the running copies of the installation whose programs are in
// `bin_folder`: the desktop is asked over its one-desktop channel to quit as
// its tray's Quit does, each console copy (a `run`, say) gets Ctrl-Break in
// its console, as from its keyboard; once those have ended, or
// `options.wait_ms` has passed, what is left is ended by its process handle.
// Returns whether none is left.
bool stop_installation(const std::wstring& bin_folder, const StopOptions& options);

// The DACL of an all-users program folder: full control for SYSTEM and the
// administrators, read and execute for users, inherited by what is inside and
// protected from the parent's; the administrators own it.
inline constexpr const wchar_t* PROGRAM_FOLDER_SDDL =
    L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// Makes `folder` (its parents as usual) with that ACL, or gives an existing
// one that ACL. Returns 0 or the Windows error.
DWORD protect_program_folder(const std::wstring& folder);

}  // namespace marrowfen::setup
