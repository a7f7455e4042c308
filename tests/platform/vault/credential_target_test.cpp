/*
 * Checks that credential_target_name joins service and account with a slash and escapes only the
 * service, so that distinct pairs get distinct names.
 */
#include "platform/vault/credential_target.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace marrowfen::vault {
namespace {

TEST(CredentialTarget, ServiceSlashAccountWithTheServiceEscaped) {
  EXPECT_EQ(credential_target_name("Marrowfen Printer Connect", "https://print.example|agent-42"),
            "Marrowfen Printer Connect/https://print.example|agent-42");
  // Unescaped, the result reads a\/b\\c/d/e: the first slash without a backslash before it ends
  // the service.
  EXPECT_EQ(credential_target_name("a/b\\c", "d/e"), "a\\/b\\\\c/d/e");
}

TEST(CredentialTarget, DifferentPairsNeverShareAName) {
  // Pairs built to collide under a plain "service/account" join.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"a/b", "c"}, {"a", "b/c"}, {"a\\", "/c"}, {"a\\/", "c"}, {"a", "\\/c"}, {"a\\", "\\/c"},
      {"", "a/b/c"}, {"a/b/c", ""}, {"a\\\\", "c"}, {"a", "\\\\c"}, {"", ""}, {"/", ""}, {"", "/"},
  };
  std::set<std::string> names;
  for (const auto& [service, account] : pairs) names.insert(credential_target_name(service, account));
  // A set drops duplicates, so one collision would make it smaller than the list. For example, a/b
  // with c gives a\/b/c, while a with b/c gives a/b/c.
  EXPECT_EQ(names.size(), pairs.size());
}

}  // namespace
}  // namespace marrowfen::vault
