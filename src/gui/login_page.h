#pragma once
// The sign-in page: the form for e-mail, password and computer name, the
// sign-in on a worker thread of its own, the warehouse choice when the account
// has several, and remembering the form.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <QString>

#include "auth/sign_in.h"
#include "config/config_store.h"
#include "gui/page.h"
#include "gui/prompts.h"
#include "gui/signal_holders.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace marrowfen::gui {

inline constexpr const char* LOGIN_STATUS_STYLE = "color: #945c00;";

// The sign-in form as it was when a sign-in began.
struct PendingLogin {
  std::string email;          // trimmed, lower case
  std::string password;       // as typed
  std::string computer_name;  // as typed
  bool remember = false;
};

class AgentSession;

class LoginPage : public Page {
  Q_OBJECT
 public:
  // Signs in to `server_url` and hands a successful sign-in to `session`
  // (which outlives the page); asks through `prompts`.
  LoginPage(std::string server_url, AgentSession* session, std::shared_ptr<Prompts> prompts,
            const std::filesystem::path& resource_root, QWidget* parent = nullptr);
  ~LoginPage() override;

  QLineEdit* email_input() const { return _email_input; }
  QLineEdit* password_input() const { return _password_input; }
  QLineEdit* computer_input() const { return _computer_input; }
  QCheckBox* remember_password() const { return _remember_password; }
  QLabel* login_status() const { return _login_status; }
  QPushButton* login_button() const { return _login_button; }

  // The sign-in form as it was when the running sign-in began; none between sign-ins.
  const std::optional<PendingLogin>& pending_login() const { return _pending_login; }

 public Q_SLOTS:
  void show_login();
  void begin_login(bool checked = false, const QString& warehouse_id = QString());
  void choose_warehouse(const marrowfen::gui::WarehouseList& warehouses);
  void login_failed(const QString& message);
  void login_succeeded(const marrowfen::config::AgentConfig& config);

 private:
  // Runs on the sign-in worker thread: touches nothing of the page.
  static void _perform_login(auth::LoginRequest values, const std::shared_ptr<SignalGate<LoginSignals>>& signals);
  void _build_login_page();

  std::string _server_url;
  AgentSession* _session;
  std::shared_ptr<Prompts> _prompts;
  std::optional<PendingLogin> _pending_login;
  std::unique_ptr<LoginSignals> _login_signals;
  std::shared_ptr<SignalGate<LoginSignals>> _login_gate;

  QLineEdit* _email_input = nullptr;
  QLineEdit* _password_input = nullptr;
  QLineEdit* _computer_input = nullptr;
  QCheckBox* _remember_password = nullptr;
  QLabel* _login_status = nullptr;
  QPushButton* _login_button = nullptr;
};

}  // namespace marrowfen::gui
