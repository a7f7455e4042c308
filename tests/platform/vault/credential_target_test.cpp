#include "platform/vault/credential_target.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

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


// The Credential Manager finds a target name whatever its case: names of
// accounts that differ in case, or only in letters beyond ASCII, must differ
// even when compared without regard to case. Accounts in lower-case ASCII keep
// the name they always had.
TEST(CredentialTarget, AccountsDifferingOnlyInCaseNeverShareANameWithoutRegardToCase) {
  const std::string service = "Marrowfen Printer Connect";
  EXPECT_EQ(credential_target_name(service, "https://connect.marrowfen.example|42"),
            "Marrowfen Printer Connect/https://connect.marrowfen.example|42");
  EXPECT_EQ(credential_target_name(service, "remembered-login-password"),
            "Marrowfen Printer Connect/remembered-login-password");
  EXPECT_EQ(credential_target_name(service, "https://Print.example/Site|Agent-7%"),
            "Marrowfen Printer Connect/https://%50rint.example/%53ite|%41gent-7%25");
  EXPECT_EQ(credential_target_name(service, "\u00e9\x01"), "Marrowfen Printer Connect/%C3%A9%01");

  const std::vector<std::string> accounts = {
      "https://print.example/site|agent-7", "https://Print.example/site|agent-7", "https://print.example/Site|agent-7",
      "https://print.example/site|Agent-7", "HTTPS://PRINT.EXAMPLE/SITE|AGENT-7", "https://print.example|\u00e9tage",
      "https://print.example|\u00c9tage", "https://print.example|%C3%A9tage", "https://print.example|%c3%a9tage",
      "https://print.example|%41", "https://print.example|%61", "https://print.example|A", "https://print.example|a",
  };
  std::set<std::string> folded;
  for (const auto& account : accounts) {
    std::string name = credential_target_name(service, account);
    for (unsigned char c : name) EXPECT_LT(c, 0x80) << account;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    folded.insert(name);
  }
  EXPECT_EQ(folded.size(), accounts.size());
}

}  // namespace
}  // namespace marrowfen::vault
