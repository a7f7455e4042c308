#include "support/private_kwallet.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "support/test_support.h"

namespace marrowfen::testing {

namespace {
constexpr const char* INNER_RUN = "MARROWFEN_TEST_IN_PRIVATE_KWALLET";

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

bool inside_private_kwallet() { return std::getenv(INNER_RUN) != nullptr; }

bool kwallet_required() {
  const char* value = std::getenv("MARROWFEN_REQUIRE_KWALLET");
  return value != nullptr && std::string(value) == "1";
}

void run_in_private_kwallet(const std::string& password) {
  if (std::system("command -v kwalletd5 >/dev/null") != 0) {
    if (kwallet_required()) {
      ADD_FAILURE() << "MARROWFEN_REQUIRE_KWALLET=1 but kwalletd5 is missing";
      return;
    }
    GTEST_SKIP() << "kwalletd5 (package libkf5wallet-bin) is needed for a private KWallet";
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  ScopedEnv inner(INNER_RUN, "1");
  std::string command = "bash " + quoted(std::string(MARROWFEN_SOURCE_DIR) + "/scripts/with-kwallet.sh");
  if (!password.empty()) command += " --password " + quoted(password);
  command += " /proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=" + quoted(filter);
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run against kwalletd5 failed: " << command;
}

}  // namespace marrowfen::testing
