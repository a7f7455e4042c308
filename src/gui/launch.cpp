#include "gui/launch.h"

#include <cstdio>

namespace marrowfen::gui {

int launch(int, char**) {
  std::fputs("marrowfen-connect: the desktop window is not available in this build.\n", stderr);
  return 1;
}

}  // namespace marrowfen::gui
