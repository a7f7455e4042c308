#pragma once
// Ctrl-C while a headless command runs: the first one raises the interrupt flag
// (platform/sync/interrupt.h), which the command's waits and transfers turn
// into marrowfen::Interrupted; a second one ends the process at once with
// status 0, as its clean-up is evidently stuck, after the last words set with
// set_last_words (platform/sync/interrupt.h). On Linux this is a SIGINT
// handler (without SA_RESTART, so that a blocking call returns early); on
// Windows a console control handler for Ctrl-C and Ctrl-Break.

namespace marrowfen {

// Installs the handling for its lifetime and restores the previous one after.
class InterruptHandling {
 public:
  InterruptHandling();
  ~InterruptHandling();
  InterruptHandling(const InterruptHandling&) = delete;
  InterruptHandling& operator=(const InterruptHandling&) = delete;

 private:
  bool _installed = false;
};

}  // namespace marrowfen
