#pragma once
// One rule for tests that need something this machine may lack (a real vault,
// network namespaces): skip with the reason where it is missing, unless the run
// demands it (the suite's own test command does), then fail instead.

#include <gtest/gtest.h>

#include <string>

// `problem` is empty when the need is met; `required` says whether a missing
// need fails the test. The texts go before the problem in the failure or the skip.
#define MARROWFEN_REQUIRE_OR_SKIP(problem, required, failure_text, skip_text) \
  do {                                                                      \
    const std::string marrowfen_problem_ = (problem);                       \
    if (!marrowfen_problem_.empty()) {                                      \
      if (required) FAIL() << failure_text << marrowfen_problem_;           \
      GTEST_SKIP() << skip_text << marrowfen_problem_;                      \
    }                                                                       \
  } while (0)
