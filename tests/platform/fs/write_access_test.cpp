// Whether a directory could take this process's files, found out beforehand.

#include "platform/fs/write_access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace marrowfen::files {
namespace {

using ::testing::EndsWith;

TEST(WriteAccess, WhatStandsInTheWay) {
  testing::TempDir dir;
  testing::write_file(dir / "a-file", "");
  // A directory that exists, one yet to be made beneath it, and a file that exists in one.
  EXPECT_EQ(write_access_problem(dir.path()), std::nullopt);
  EXPECT_EQ(write_access_problem(dir / "state" / "deeper", "jobs.journal"), std::nullopt);
  EXPECT_EQ(write_access_problem(dir.path(), "a-file"), std::nullopt);
  // A file where a directory of the path belongs.
  const auto problem = write_access_problem(dir / "a-file" / "state");
  ASSERT_TRUE(problem.has_value());
  EXPECT_THAT(*problem, EndsWith("a-file is not a directory"));
  // Nothing was left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace marrowfen::files
