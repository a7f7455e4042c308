#include <stdexcept>

#include "main/commands.h"

namespace marrowfen::cli {

void account_login(const Options&) {
  throw std::runtime_error("The login command is not available in this build.");
}

void pair(const Options&) {
  throw std::runtime_error("The pair command is not available in this build.");
}

}  // namespace marrowfen::cli
