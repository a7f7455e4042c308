#include <windows.h>

#include <cstdio>
#include <stdexcept>

#include "platform/console/console.h"
#include "platform/interrupt/interrupt.h"
#include "platform/windows/console_control.h"
#include "platform/windows/handle.h"
#include "platform/windows/utf16.h"

namespace marrowfen::console {
namespace {

constexpr DWORD WAIT_SLICE_MS = 100;
// Ctrl-C ends a console read at once, while the control handler that asks for
// the stop runs on a thread of its own: this long is allowed for it.
constexpr int HANDLER_GRACE_SLICES = 20;

using windows::Handle;

[[noreturn]] void read_failed(DWORD error) {
  throw std::runtime_error("Cannot read the password: " + windows::error_text(error));
}

void write_console(HANDLE out, const std::string& text) {
  auto converted = windows::try_widen(text);
  if (!converted) return;
  DWORD written = 0;
  ::WriteConsoleW(out, converted->data(), static_cast<DWORD>(converted->size()), &written, nullptr);
}

// The mode to put back when a second Ctrl-C ends the process during the prompt.
HANDLE g_console_in = INVALID_HANDLE_VALUE;
DWORD g_console_saved = 0;

void restore_console_now() { ::SetConsoleMode(g_console_in, g_console_saved); }

// Restores the console's input mode on every way out: leaving the scope, and a
// second Ctrl-C (which ends the process at once).
class EchoOff {
 public:
  explicit EchoOff(HANDLE in) : _in(in) {
    if (!::GetConsoleMode(in, &_saved)) return;
    g_console_in = in;
    g_console_saved = _saved;
    set_last_words(&restore_console_now);
    const DWORD quiet = (_saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
    _active = ::SetConsoleMode(in, quiet) != 0;
  }
  ~EchoOff() {
    if (_active) ::SetConsoleMode(_in, _saved);
    set_last_words(nullptr);
  }
  bool active() const { return _active; }

 private:
  HANDLE _in;
  DWORD _saved = 0;
  bool _active = false;
};

// One line from standard input (a file or a pipe), without its line end; false
// at end of input before any character.
bool read_stdin_line(std::string& line, const StopToken& stop) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return false;
  bool got_any = false;
  while (true) {
    stop.throw_if_stopped();
    char c;
    DWORD got = 0;
    if (!::ReadFile(in, &c, 1, &got, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) got = 0;
      else read_failed(error);
    }
    if (got == 0) break;
    got_any = true;
    if (c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return got_any;
}

}  // namespace

std::string prompt_password(const std::string& prompt, const StopToken& stop) {
  Handle in(::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr));
  Handle out(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr));
  DWORD mode = 0;
  if (in.valid() && out.valid() && ::GetConsoleMode(in.get(), &mode)) {
    std::string line;
    bool switched = false;
    bool got = false;
    {
      EchoOff echo_off(in.get());
      if (echo_off.active()) {
        switched = true;
        ::FlushConsoleInputBuffer(in.get());
        write_console(out.get(), prompt);
        got = windows::read_console_line(in.get(), line, stop);
      }
    }
    if (switched) {
      write_console(out.get(), "\r\n");
      if (!got) throw std::runtime_error(END_OF_INPUT);
      return line;
    }
  }

  std::fputs(ECHO_WARNING, stderr);
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  std::string line;
  if (!read_stdin_line(line, stop)) throw std::runtime_error(END_OF_INPUT);
  return line;
}

}  // namespace marrowfen::console

namespace marrowfen::windows {

bool read_console_line(HANDLE in, std::string& line, const StopToken& stop) {
  std::wstring wide;
  while (true) {
    stop.throw_if_stopped();
    const DWORD waited = ::WaitForSingleObject(in, console::WAIT_SLICE_MS);
    if (waited == WAIT_TIMEOUT) continue;
    if (waited == WAIT_FAILED) console::read_failed(::GetLastError());
    wchar_t buffer[256];
    DWORD got = 0;
    const bool read = ::ReadConsoleW(in, buffer, sizeof buffer / sizeof buffer[0], &got, nullptr) != 0;
    const DWORD error = read ? ERROR_SUCCESS : ::GetLastError();
    if (!read || got == 0) {
      // Ctrl-C ends the read (nothing read, or "aborted"); anything else is a
      // console that cannot be read, which no retry mends.
      for (int i = 0; i < console::HANDLER_GRACE_SLICES && !stop.stop_requested(); ++i)
        ::Sleep(console::WAIT_SLICE_MS / 4);
      stop.throw_if_stopped();
      if (read || error == ERROR_OPERATION_ABORTED) continue;
      console::read_failed(error);
    }
    wide.append(buffer, got);
    const auto end = wide.find(L'\n');
    if (end != std::wstring::npos) {
      wide.erase(end);
      if (!wide.empty() && wide.back() == L'\r') wide.pop_back();
      if (!wide.empty() && wide.front() == L'\x1a') return false;
      line = narrow(wide);
      return true;
    }
  }
}

}  // namespace marrowfen::windows
