// The marrowfen-connect executable.

#include "main/command_line.h"
#include "main/commands.h"
#include "marrowfen/version.h"
#include "platform/http/http.h"

#ifdef MARROWFEN_HAVE_GUI
#include "gui/launch.h"
#endif

int main(int argc, char** argv) {
  marrowfen::http::set_user_agent_product(marrowfen::HTTP_PRODUCT);
#ifdef MARROWFEN_HAVE_GUI
  // The desktop road ends the process itself once the window is gone.
  marrowfen::cli::set_launch_function(&marrowfen::gui::run_desktop);
#endif
  return marrowfen::cli::main_entry(argc, argv);
}
