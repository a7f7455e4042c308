#include "main/password_prompt.h"

#include "platform/console/console.h"

namespace marrowfen::cli {

std::string prompt_password(const std::string& prompt) { return console::prompt_password(prompt); }

}  // namespace marrowfen::cli
