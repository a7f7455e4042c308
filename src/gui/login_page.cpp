#include "gui/login_page.h"

#include <exception>
#include <thread>
#include <utility>

#include <QCheckBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/agent_session.h"
#include "gui/warehouse_dialog.h"
#include "platform/http/http.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"
#include "platform/thread/thread_name.h"

namespace marrowfen::gui {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

LoginPage::LoginPage(std::string server_url, AgentSession* session, std::shared_ptr<Prompts> prompts,
                     const std::filesystem::path& resource_root, QWidget* parent)
    : Page("Connect this computer's local printers to your Marrowfen warehouse.", resource_root, parent),
      _server_url(std::move(server_url)),
      _session(session),
      _prompts(std::move(prompts)) {
  qRegisterMetaType<config::AgentConfig>();
  qRegisterMetaType<WarehouseList>();
  _build_login_page();

  _login_signals = std::make_unique<LoginSignals>();
  _login_gate = std::make_shared<SignalGate<LoginSignals>>(_login_signals.get());
  connect(_login_signals.get(), &LoginSignals::succeeded, this, &LoginPage::login_succeeded, Qt::QueuedConnection);
  connect(_login_signals.get(), &LoginSignals::failed, this, &LoginPage::login_failed, Qt::QueuedConnection);
  connect(_login_signals.get(), &LoginSignals::warehouse_selection, this, &LoginPage::choose_warehouse,
          Qt::QueuedConnection);
}

LoginPage::~LoginPage() {
  // A sign-in still running emits into nothing from now on.
  _login_gate->close();
}

void LoginPage::_build_login_page() {
  QVBoxLayout* card_layout = nullptr;
  QFrame* card = _card(card_layout);
  card_layout->setContentsMargins(26, 24, 26, 24);
  card_layout->setSpacing(14);

  auto* form = new QFormLayout;
  form->setSpacing(12);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  _email_input = new QLineEdit;
  _password_input = new QLineEdit;
  _password_input->setEchoMode(QLineEdit::Password);
  _computer_input = new QLineEdit(qs(sysinfo::host_name()));
  for (QLineEdit* field : {_email_input, _password_input, _computer_input}) field->setMinimumWidth(430);
  form->addRow("Email", _email_input);
  form->addRow("Password", _password_input);
  form->addRow("Computer name", _computer_input);
  _remember_password = new QCheckBox("Remember password securely");
  _remember_password->setChecked(true);
  form->addRow(new QLabel, _remember_password);
  card_layout->addLayout(form);

  _login_status = new QLabel;
  _login_status->setTextFormat(Qt::PlainText);  // shows failure messages
  _login_status->setWordWrap(true);
  _login_status->setStyleSheet(LOGIN_STATUS_STYLE);
  card_layout->addWidget(_login_status);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  _login_button = new QPushButton("Sign In and Connect");
  _login_button->setDefault(true);
  connect(_login_button, &QPushButton::clicked, this, [this](bool checked) { begin_login(checked); });
  buttons->addWidget(_login_button);
  card_layout->addLayout(buttons);

  body()->addWidget(card);
  body()->addStretch();
}

void LoginPage::show_login() {
  _show();
  _login_button->setEnabled(true);
  _login_status->clear();

  config::RememberedLogin remembered;
  std::string password;
  try {
    remembered = config::RememberedLogin::load();
    if (!remembered.email.empty()) password = remembered.password();
  } catch (const std::exception&) {
    remembered = {};
    password.clear();
  }
  _email_input->setText(qs(remembered.email));
  _password_input->setText(qs(password));
  if (!remembered.computer_name.empty()) _computer_input->setText(qs(remembered.computer_name));
  _remember_password->setChecked(remembered.email.empty() || !password.empty());
  _email_input->setFocus();
}

void LoginPage::begin_login(bool /*checked*/, const QString& warehouse_id) {
  if (!_login_button->isEnabled()) return;

  auth::LoginRequest values{_server_url,
                            _email_input->text().toStdString(),
                            _password_input->text().toStdString(),
                            _computer_input->text().toStdString(),
                            warehouse_id.toStdString(),
                            nullptr};
  _pending_login = PendingLogin{text::unicode_lower(_email_input->text().trimmed().toStdString()), values.password,
                                values.computer_name, _remember_password->isChecked()};

  _login_button->setEnabled(false);
  _login_status->setText(QString::fromUtf8("Signing in securely\u2026"));

  std::thread worker([values = std::move(values), signals = _login_gate]() mutable {
    threads::set_current_thread_name("marrowfen-connect-login");
    _perform_login(std::move(values), signals);
  });
  worker.detach();
}

void LoginPage::_perform_login(auth::LoginRequest values, const std::shared_ptr<SignalGate<LoginSignals>>& signals) {
  auto fail = [&signals](const QString& message) {
    signals->emit_through([&](LoginSignals& holder) { Q_EMIT holder.failed(message); });
  };
  try {
    config::AgentConfig config = auth::login_with_password(values);
    values.password.clear();
    signals->emit_through([&](LoginSignals& holder) { Q_EMIT holder.succeeded(config); });
  } catch (const auth::WarehouseSelectionRequired& failure) {
    const WarehouseList& warehouses = failure.warehouses();
    signals->emit_through([&](LoginSignals& holder) { Q_EMIT holder.warehouse_selection(warehouses); });
  } catch (const auth::ConnectLoginError& failure) {
    fail(QString::fromStdString(failure.what()));
  } catch (const http::RequestFailure& failure) {
    fail(QString::fromStdString(failure.what()));
  } catch (const std::exception& failure) {
    // The vault refusing the token, an unwritable configuration directory, ...
    fail(QString::fromStdString(failure.what()));
  } catch (...) {
    fail("Unable to sign in.");
  }
}

void LoginPage::choose_warehouse(const WarehouseList& warehouses) {
  _login_button->setEnabled(true);
  _login_status->setText("Choose the warehouse for this computer.");
  WarehouseDialog dialog(warehouses, window());
  if (_prompts->exec(dialog) == QDialog::Accepted) begin_login(false, dialog.warehouse_id());
}

void LoginPage::login_failed(const QString& message) {
  if (!_remember_password->isChecked()) _password_input->clear();
  _login_status->setText(message);
  _login_button->setEnabled(true);
  _prompts->critical(window(), "Unable to Sign In", message);
}

void LoginPage::login_succeeded(const config::AgentConfig& signed_in_config) {
  try {
    if (_pending_login && _pending_login->remember) {
      config::RememberedLogin{_pending_login->email, _pending_login->computer_name}.save(_pending_login->password);
    } else {
      config::RememberedLogin::clear();
    }
  } catch (const std::exception& failure) {
    _prompts->warning(window(), "Password Was Not Remembered", QString::fromStdString(failure.what()));
  }
  _pending_login.reset();
  _password_input->clear();
  // The connected page and the agent take over.
  _session->sign_in_completed(signed_in_config);
}

}  // namespace marrowfen::gui
