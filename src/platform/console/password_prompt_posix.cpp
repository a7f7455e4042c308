// The password prompt on a Linux terminal: /dev/tty with echo off, or standard
// input with a warning when there is no terminal.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "platform/console/console.h"
#include "platform/interrupt/interrupt.h"

namespace marrowfen::console {
namespace {

constexpr int WAIT_SLICE_MS = 100;

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to show the prompt; reading still decides
    }
    done += static_cast<std::size_t>(n);
  }
}

// Reads up to and without the line end; false at end of input before any
// character. Waits in short slices and looks at the stop between them, so a
// stop is seen within a slice whichever thread it came from.
bool read_line(int fd, std::string& line, const StopToken& stop) {
  bool got_any = false;
  while (true) {
    stop.throw_if_stopped();
    pollfd ready{fd, POLLIN, 0};
    int polled = ::poll(&ready, 1, WAIT_SLICE_MS);
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    if (polled < 0) throw std::runtime_error(std::string("Cannot read the password: ") + std::strerror(errno));
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::runtime_error(std::string("Cannot read the password: ") + std::strerror(errno));
    }
    if (n == 0) return got_any;
    got_any = true;
    if (c == '\n') return true;
    line += c;
  }
}

// The settings to put back when a signal ends or stops the process during the
// prompt, and the ones to take again when it goes on; written before echo goes
// off, read only by the async-signal-safe functions below.
int g_terminal_fd = -1;
termios g_terminal_saved{};
termios g_terminal_quiet{};
struct sigaction g_stop_action {};

void restore_terminal_now() { ::tcsetattr(g_terminal_fd, TCSANOW, &g_terminal_saved); }
void quiet_terminal_now() { ::tcsetattr(g_terminal_fd, TCSANOW, &g_terminal_quiet); }

// A signal whose default action ends the process: put the terminal back, then
// take that default action.
extern "C" void on_ending_signal(int number) {
  restore_terminal_now();
  ::raise(number);  // the handler was reset on entry and the signal is not blocked
}

// Ctrl-Z: the shell gets its echo back while the program is stopped; once it
// goes on, echo goes off again and the prompt waits as before.
extern "C" void on_stop_signal(int number) {
  const int saved_errno = errno;
  restore_terminal_now();
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  ::sigaction(number, &stop, nullptr);
  sigset_t only{};
  sigset_t before{};
  sigemptyset(&only);
  sigaddset(&only, number);
  ::raise(number);                                 // held back while this handler runs...
  ::sigprocmask(SIG_UNBLOCK, &only, &before);      // ...and stops the process here
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(number, &g_stop_action, nullptr);
  quiet_terminal_now();
  errno = saved_errno;
}

// Continued after a stop this program did not see coming (SIGSTOP), whatever
// the shell did to the terminal meanwhile: echo off again.
extern "C" void on_continue_signal(int) {
  const int saved_errno = errno;
  quiet_terminal_now();
  errno = saved_errno;
}

struct PromptSignal {
  int number;
  void (*handler)(int);
  int flags;
};

// An ending signal's handler is reset as it runs, so raising the signal again ends the process.
constexpr int ENDING_FLAGS = static_cast<int>(SA_RESETHAND | SA_NODEFER);

constexpr PromptSignal PROMPT_SIGNALS[] = {
    {SIGTERM, &on_ending_signal, ENDING_FLAGS},
    {SIGHUP, &on_ending_signal, ENDING_FLAGS},
    {SIGQUIT, &on_ending_signal, ENDING_FLAGS},
    {SIGTSTP, &on_stop_signal, SA_RESTART},
    {SIGCONT, &on_continue_signal, SA_RESTART},
};

// Restores the terminal's settings on every way out: leaving the scope, a
// second Ctrl-C (which ends the process at once), and the signals that end it;
// and while the process is stopped. A signal the program was started with
// ignored (nohup, a shell without job control) stays ignored, and one that is
// handled already (the command's stop signals) is left to its handler: the
// stop it asks for ends the prompt, and this scope puts the terminal back.
class EchoOff {
 public:
  EchoOff(int fd, const termios& saved) : _fd(fd), _saved(saved) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_terminal_fd = fd;
    g_terminal_saved = saved;
    g_terminal_quiet = quiet;
    set_last_words(&restore_terminal_now);
    for (std::size_t i = 0; i < std::size(PROMPT_SIGNALS); ++i) {
      const PromptSignal& wanted = PROMPT_SIGNALS[i];
      if (::sigaction(wanted.number, nullptr, &_previous[i]) != 0) continue;
      const bool taken = (_previous[i].sa_flags & SA_SIGINFO) != 0 || _previous[i].sa_handler != SIG_DFL;
      if (taken && wanted.handler == &on_ending_signal) continue;
      if (_previous[i].sa_handler == SIG_IGN) continue;
      struct sigaction action {};
      action.sa_handler = wanted.handler;
      sigemptyset(&action.sa_mask);
      action.sa_flags = wanted.flags;
      if (wanted.number == SIGTSTP) g_stop_action = action;
      _installed[i] = ::sigaction(wanted.number, &action, nullptr) == 0;
    }
    _active = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (_active) ::tcsetattr(_fd, TCSAFLUSH, &_saved);
    for (std::size_t i = 0; i < std::size(PROMPT_SIGNALS); ++i) {
      if (_installed[i]) ::sigaction(PROMPT_SIGNALS[i].number, &_previous[i], nullptr);
    }
    set_last_words(nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return _active; }

 private:
  int _fd;
  termios _saved;
  bool _active = false;
  struct sigaction _previous[std::size(PROMPT_SIGNALS)] {};
  bool _installed[std::size(PROMPT_SIGNALS)] = {};
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : _fd(fd) {}
  ~Descriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  int get() const { return _fd; }

 private:
  int _fd;
};

}  // namespace

std::string prompt_password(const std::string& prompt, const StopToken& stop) {
  Descriptor tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  int in_fd = tty.get() >= 0 ? tty.get() : (::isatty(STDIN_FILENO) ? STDIN_FILENO : -1);
  int out_fd = tty.get() >= 0 ? tty.get() : STDERR_FILENO;

  termios saved{};
  if (in_fd >= 0 && ::tcgetattr(in_fd, &saved) == 0) {
    std::string line;
    bool switched = false;
    bool got = false;
    {
      EchoOff echo_off(in_fd, saved);
      if (echo_off.active()) {
        switched = true;
        write_all(out_fd, prompt);
        got = read_line(in_fd, line, stop);
      }
    }
    if (switched) {
      write_all(out_fd, "\n");
      if (!got) throw std::runtime_error(END_OF_INPUT);
      return line;
    }
  }

  write_all(STDERR_FILENO, ECHO_WARNING);
  write_all(STDERR_FILENO, prompt);
  std::string line;
  if (!read_line(STDIN_FILENO, line, stop)) throw std::runtime_error(END_OF_INPUT);
  return line;
}

}  // namespace marrowfen::console
