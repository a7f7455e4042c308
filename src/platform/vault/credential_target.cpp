/*
 * Builds the target name in one pass over the service name, then appends the account unescaped.
 */
#include "platform/vault/credential_target.h"

namespace marrowfen::vault {

std::string credential_target_name(const std::string& service, const std::string& account) {
  std::string target;
  target.reserve(service.size() + account.size() + 1);
  for (char c : service) {
    // Service "a/b" with account "c/d" gives "a\/b/c/d".
    if (c == '\\' || c == '/') target += '\\';
    target += c;
  }
  target += '/';
  target += account;
  return target;
}

}  // namespace marrowfen::vault
