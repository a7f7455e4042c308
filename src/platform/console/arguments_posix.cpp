#include "platform/console/console.h"

namespace marrowfen::console {

std::vector<std::string> program_arguments(int argc, char** argv) {
  if (argc <= 0) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace marrowfen::console
