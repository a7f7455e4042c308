#pragma once
// What the agent remembers between runs: the enrolled agent's configuration and
// the desktop's remembered sign-in form. Secrets go to the credential vault,
// everything else to small JSON files in the per-user configuration directory.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace marrowfen::config {

inline constexpr const char* SERVICE_NAME = "Marrowfen Printer Connect";
inline constexpr const char* CONFIG_DIRECTORY_NAME = "Marrowfen Connect";
inline constexpr const char* REMEMBERED_PASSWORD_KEY = "remembered-login-password";
// The name of the agent's state directory under the user's state root on
// Linux; Windows names it CONFIG_DIRECTORY_NAME.
inline constexpr const char* STATE_DIRECTORY_NAME = "marrowfen-connect";

inline constexpr const char* NOT_SIGNED_IN = "Marrowfen Connect is not signed in.";
inline constexpr const char* CREDENTIAL_MISSING = "Marrowfen Connect credential is missing. Sign in again.";
inline constexpr const char* VAULT_UNAVAILABLE = "The operating-system credential vault is unavailable.";

// The store's runtime errors, each of one kind with its fixed message.
class ConfigError : public std::runtime_error {
 public:
  enum class Kind {
    not_signed_in,       // NOT_SIGNED_IN: no config.json
    credential_missing,  // CREDENTIAL_MISSING: the vault holds no token
    vault_unavailable,   // VAULT_UNAVAILABLE: the vault cannot be used
  };
  explicit ConfigError(Kind kind);
  Kind kind() const { return _kind; }

 private:
  Kind _kind;
};

// MARROWFEN_CONNECT_CONFIG_DIR verbatim when set and not empty, else the
// platform root joined with CONFIG_DIRECTORY_NAME. Worked out on every call.
std::filesystem::path config_dir();
// Where the agent keeps what must outlive a run and is no configuration (its
// job journal): in the running system service, the state directory its
// service manager made for it; otherwise the user's state directory,
// $XDG_STATE_HOME/marrowfen-connect (~/.local/state/marrowfen-connect) on
// Linux, %LOCALAPPDATA%\Marrowfen Connect on Windows. Worked out on every
// call; never created here.
std::filesystem::path state_dir();

struct AgentConfig {
  std::string server_url;
  std::string agent_id;
  std::string warehouse;
  std::string warehouse_id;
  std::string account_email;
  std::string role;

  bool operator==(const AgentConfig&) const = default;

  // "{server_url}|{agent_id}": the vault account name of the token.
  std::string credential_key() const;
  // Throws ConfigError of kind vault_unavailable or credential_missing.
  std::string token() const;
  // Writes config.json atomically, then stores the token (vault failures pass on).
  void save(const std::string& token) const;
  // Deletes the vault entry (absent is fine), then config.json.
  void clear() const;
  // Throws ConfigError of kind not_signed_in, marrowfen::ValueError for an unreadable
  // file, marrowfen::KeyError naming a missing server_url / agent_id.
  static AgentConfig load();
};

struct RememberedLogin {
  std::string email;
  std::string computer_name;

  bool operator==(const RememberedLogin&) const = default;

  // Empty when none. Throws ConfigError of kind vault_unavailable.
  std::string password() const;
  void save(const std::string& password) const;
  static RememberedLogin load();
  static void clear();
};

}  // namespace marrowfen::config
