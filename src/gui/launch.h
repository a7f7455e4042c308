#pragma once

namespace marrowfen::gui {

// Opens the desktop window and runs the event loop until the user quits.
int launch(int argc, char** argv);

}  // namespace marrowfen::gui
