#include <stdexcept>

#include "main/commands.h"

namespace marrowfen::cli {

void run(const Options&) {
  throw std::runtime_error("The run command is not available in this build.");
}

}  // namespace marrowfen::cli
