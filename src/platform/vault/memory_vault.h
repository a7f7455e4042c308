#pragma once
// A credential vault held in memory, for tests: same contract as the system
// vault, and a switch that makes every call fail as an unusable vault would.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/vault/vault.h"

namespace marrowfen::vault {

class MemoryVault : public Vault {
 public:
  void store(const std::string& service, const std::string& account, const std::string& secret) override;
  std::optional<std::string> fetch(const std::string& service, const std::string& account) override;
  void remove(const std::string& service, const std::string& account) override;

  // While set, every call throws VaultError and changes nothing.
  void set_fail(bool fail) { _fail = fail; }
  bool failing() const { return _fail; }

 private:
  void _check() const;

  std::mutex _mutex;
  std::map<std::pair<std::string, std::string>, std::string> _entries;
  std::atomic<bool> _fail{false};
};

}  // namespace marrowfen::vault
