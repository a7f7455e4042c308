#include <signal.h>
#include <unistd.h>

#include "platform/interrupt/interrupt.h"

namespace marrowfen {
namespace {

struct sigaction previous_action {};

extern "C" void on_interrupt(int) {
  if (interrupt_requested()) {
    say_last_words();  // what must not be skipped even then (the terminal's echo)
    ::_exit(0);
  }
  request_interrupt();
}

}  // namespace

InterruptHandling::InterruptHandling() {
  struct sigaction action {};
  action.sa_handler = &on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  _installed = ::sigaction(SIGINT, &action, &previous_action) == 0;
}

InterruptHandling::~InterruptHandling() {
  if (_installed) ::sigaction(SIGINT, &previous_action, nullptr);
}

}  // namespace marrowfen
