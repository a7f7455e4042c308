// The marrowfen-connect executable.

#include "main/command_line.h"
#include "main/commands.h"
#include "marrowfen/version.h"
#include "platform/http/http.h"

#ifdef MARROWFEN_HAVE_GUI
#include "gui/launch.h"
#endif

#ifdef MARROWFEN_DESKTOP_PROGRAM
#include <utility>

#include "gui/main_window.h"
#include "platform/sysinfo/executable_path.h"

namespace {

// A console program beside a GUI program of the same desktop (Windows): the
// desktop it opens starts at login as that GUI program, which opens no console.
int run_desktop_of_console_program(int argc, char** argv) {
  marrowfen::gui::WindowOptions options;
  if (auto self = marrowfen::sysinfo::executable_path()) {
    options.program = self->parent_path() / MARROWFEN_DESKTOP_PROGRAM;
  }
  marrowfen::gui::launch(argc, argv, std::move(options));
  marrowfen::gui::end_desktop_process(0);
}

}  // namespace
#endif

int main(int argc, char** argv) {
  marrowfen::http::set_user_agent_product(marrowfen::HTTP_PRODUCT);
#if defined(MARROWFEN_DESKTOP_PROGRAM)
  marrowfen::cli::set_launch_function(&run_desktop_of_console_program);
#elif defined(MARROWFEN_HAVE_GUI)
  // The desktop road ends the process itself once the window is gone.
  marrowfen::cli::set_launch_function(&marrowfen::gui::run_desktop);
#endif
  return marrowfen::cli::main_entry(argc, argv);
}
