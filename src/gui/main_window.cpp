#include "gui/main_window.h"

#include <exception>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFont>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include "auth/sign_in.h"
#include "client/marrowfen_client.h"
#include "gui/warehouse_dialog.h"
#include "marrowfen/version.h"
#include "platform/autostart/autostart.h"
#include "platform/http/http.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"

namespace marrowfen::gui {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

log::Logger& logger() { return log::get_logger(log::LOGGER_NAME); }

QPixmap load_asset(const std::filesystem::path& root, const char* name) {
  return QPixmap(QString::fromStdString(asset_path(root, name).string()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Message boxes

namespace {

// A modal box whose text is shown as it stands: the texts come from failures,
// often with words of the service or of a printer in them, and Qt's automatic
// format would render anything that looks like HTML as HTML.
int show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
             QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  return box.exec();
}

}  // namespace

bool Prompts::question(QWidget* parent, const QString& title, const QString& text) {
  return show_box(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No) ==
         QMessageBox::Yes;
}

void Prompts::critical(QWidget* parent, const QString& title, const QString& text) {
  show_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok);
}

void Prompts::warning(QWidget* parent, const QString& title, const QString& text) {
  show_box(parent, QMessageBox::Warning, title, text, QMessageBox::Ok);
}

int Prompts::exec(QDialog& dialog) { return dialog.exec(); }

// ---------------------------------------------------------------------------
// Theme

QString theme_style_sheet() {
  // Order matters: of two rules of equal weight the later wins, so the disabled
  // colours stay last among the button rules.
  return QStringLiteral(
      "QMainWindow, QWidget#pageBody { background: #fbf8ef; }\n"
      "QFrame#brandHeader { background: #fff0b8; border: 1px solid #e2b83f; border-radius: 18px; }\n"
      "QLabel#brandTitle { color: #111923; font-size: 26px; font-weight: 700; }\n"
      "QLabel#brandSubtitle { color: #655e50; font-size: 15px; }\n"
      "QFrame#contentCard { background: white; border: 1px solid #e8d8a8; border-radius: 16px; }\n"
      "QLineEdit { min-height: 34px; padding: 7px 10px; background: #fffdf8; border: 1px solid #cfa82f;"
      " border-radius: 9px; selection-background-color: #f3bc25; }\n"
      "QLineEdit:focus { border: 2px solid #b77b00; }\n"
      "QPushButton { min-height: 34px; padding: 6px 18px; color: #111923; background: white;"
      " border: 1px solid #c59318; border-radius: 9px; font-weight: 600; }\n"
      "QPushButton:hover { background: #fff2c3; }\n"
      "QPushButton:default { background: #f9bc25; }\n"
      "QPushButton:disabled { color: #928d84; background: #e9e6df; border-color: #d1cdc5; }\n"
      "QPlainTextEdit { padding: 10px; color: #252b31; background: #fcfbf7; border: 1px solid #dfd5ba;"
      " border-radius: 10px; }\n");
}

// ---------------------------------------------------------------------------
// Building the window

MarrowfenConnectWindow::MarrowfenConnectWindow(WindowOptions options) : _options(std::move(options)) {
  if (!_options.prompts) _options.prompts = std::make_shared<Prompts>();
  qRegisterMetaType<config::AgentConfig>();
  qRegisterMetaType<WarehouseList>();

  setWindowTitle("Marrowfen Connect");
  resize(880, 640);
  setMinimumSize(740, 540);
  _apply_theme();

  log_messages = std::make_shared<LogQueue>();
  log_handler = std::make_shared<QueueLogHandler>(log_messages);
  logger().add_handler(log_handler);
  logger().set_level(log::INFO);

  pages = new QStackedWidget(this);
  setCentralWidget(pages);
  _build_login_page();
  _build_connected_page();
  pages->addWidget(login_page);
  pages->addWidget(connected_page);

  _build_tray_icon();

  login_signals = std::make_unique<LoginSignals>();
  _login_gate = std::make_shared<SignalGate<LoginSignals>>(login_signals.get());
  connect(login_signals.get(), &LoginSignals::succeeded, this, &MarrowfenConnectWindow::login_succeeded,
          Qt::QueuedConnection);
  connect(login_signals.get(), &LoginSignals::failed, this, &MarrowfenConnectWindow::login_failed,
          Qt::QueuedConnection);
  connect(login_signals.get(), &LoginSignals::warehouse_selection, this, &MarrowfenConnectWindow::choose_warehouse,
          Qt::QueuedConnection);
  runner_signals = std::make_unique<RunnerSignals>();
  _runner_gate = std::make_shared<SignalGate<RunnerSignals>>(runner_signals.get());
  connect(runner_signals.get(), &RunnerSignals::stopped, this, &MarrowfenConnectWindow::runner_stopped,
          Qt::QueuedConnection);

  log_timer = new QTimer(this);
  connect(log_timer, &QTimer::timeout, this, &MarrowfenConnectWindow::drain_logs);
  log_timer->start(150);
  tray_timer = new QTimer(this);
  connect(tray_timer, &QTimer::timeout, this, &MarrowfenConnectWindow::update_tray_tooltip);
  tray_timer->start(1000);

  std::optional<config::AgentConfig> stored;
  try {
    stored = config::AgentConfig::load();
    (void)stored->token();
  } catch (const std::exception&) {
    stored.reset();
  }
  if (!stored) {
    show_login();
  } else {
    show_connected(*stored);
    start_agent(*stored);
  }
}

MarrowfenConnectWindow::~MarrowfenConnectWindow() {
  // Threads still running emit into nothing from now on.
  _login_gate->close();
  _runner_gate->close();
  // Background threads may still log; with nobody left to drain the queue, the
  // handler leaves the logger together with the window.
  logger().remove_handler(log_handler);
  if (runner) runner->stop();
}

void MarrowfenConnectWindow::_apply_theme() { setStyleSheet(theme_style_sheet()); }

std::pair<QWidget*, QVBoxLayout*> MarrowfenConnectWindow::_page() {
  auto* body = new QWidget;
  body->setObjectName("pageBody");
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(30, 22, 30, 22);
  layout->setSpacing(10);
  return {body, layout};
}

QFrame* MarrowfenConnectWindow::_brand_header(const QString& subtitle) {
  auto* header = new QFrame;
  header->setObjectName("brandHeader");
  auto* layout = new QHBoxLayout(header);
  layout->setContentsMargins(18, 10, 24, 10);
  layout->setSpacing(16);

  auto* logo = new QLabel;
  logo->setFixedSize(82, 82);
  logo->setAlignment(Qt::AlignCenter);
  QPixmap pixmap = load_asset(_options.resource_root, LOGO_ASSET);
  if (!pixmap.isNull()) logo->setPixmap(pixmap.scaled(78, 78, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  if (logo_label == nullptr) logo_label = logo;
  layout->addWidget(logo);

  auto* column = new QVBoxLayout;
  column->setSpacing(6);
  column->addStretch();
  auto* title = new QLabel("Marrowfen Connect");
  title->setObjectName("brandTitle");
  column->addWidget(title);
  auto* subtitle_label = new QLabel(subtitle);
  subtitle_label->setObjectName("brandSubtitle");
  subtitle_label->setWordWrap(true);
  column->addWidget(subtitle_label);
  column->addStretch();
  layout->addLayout(column, 1);
  return header;
}

QFrame* MarrowfenConnectWindow::_card(QVBoxLayout*& layout) {
  auto* card = new QFrame;
  card->setObjectName("contentCard");
  layout = new QVBoxLayout(card);
  return card;
}

void MarrowfenConnectWindow::_build_login_page() {
  auto [page, layout] = _page();
  login_page = page;
  layout->addWidget(_brand_header("Connect this computer's local printers to your Marrowfen warehouse."));
  layout->addSpacing(10);

  QVBoxLayout* card_layout = nullptr;
  QFrame* card = _card(card_layout);
  card_layout->setContentsMargins(26, 24, 26, 24);
  card_layout->setSpacing(14);

  auto* form = new QFormLayout;
  form->setSpacing(12);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  email_input = new QLineEdit;
  password_input = new QLineEdit;
  password_input->setEchoMode(QLineEdit::Password);
  computer_input = new QLineEdit(qs(sysinfo::host_name()));
  for (QLineEdit* field : {email_input, password_input, computer_input}) field->setMinimumWidth(430);
  form->addRow("Email", email_input);
  form->addRow("Password", password_input);
  form->addRow("Computer name", computer_input);
  remember_password = new QCheckBox("Remember password securely");
  remember_password->setChecked(true);
  form->addRow(new QLabel, remember_password);
  card_layout->addLayout(form);

  login_status = new QLabel;
  login_status->setTextFormat(Qt::PlainText);  // shows failure messages
  login_status->setWordWrap(true);
  login_status->setStyleSheet(LOGIN_STATUS_STYLE);
  card_layout->addWidget(login_status);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  login_button = new QPushButton("Sign In and Connect");
  login_button->setDefault(true);
  connect(login_button, &QPushButton::clicked, this, [this](bool checked) { begin_login(checked); });
  buttons->addWidget(login_button);
  card_layout->addLayout(buttons);

  layout->addWidget(card);
  layout->addStretch();
}

void MarrowfenConnectWindow::_build_connected_page() {
  auto [page, layout] = _page();
  connected_page = page;
  layout->addWidget(_brand_header("Your local printer bridge is running in the background."));
  layout->addSpacing(10);

  QVBoxLayout* card_layout = nullptr;
  QFrame* card = _card(card_layout);
  card_layout->setContentsMargins(24, 20, 24, 20);
  card_layout->setSpacing(8);
  auto* status_row = new QHBoxLayout;
  // These show the warehouse, the account and the role as the service names them.
  connection_status = new QLabel;
  connection_status->setTextFormat(Qt::PlainText);
  QFont status_font;
  status_font.setPointSize(15);
  status_font.setBold(true);
  connection_status->setFont(status_font);
  connection_status->setStyleSheet(CONNECTED_STYLE);
  status_row->addWidget(connection_status);
  status_row->addStretch();
  sign_out_button = new QPushButton("Sign Out");
  connect(sign_out_button, &QPushButton::clicked, this, &MarrowfenConnectWindow::sign_out);
  status_row->addWidget(sign_out_button);
  card_layout->addLayout(status_row);
  auto* form = new QFormLayout;
  account_value = new QLabel;
  account_value->setTextFormat(Qt::PlainText);
  role_value = new QLabel;
  role_value->setTextFormat(Qt::PlainText);
  version_value = new QLabel(VERSION);
  form->addRow("Account", account_value);
  form->addRow("Role", role_value);
  form->addRow("Version", version_value);
  card_layout->addLayout(form);
  layout->addWidget(card);
  layout->addSpacing(8);

  QVBoxLayout* activity_layout = nullptr;
  QFrame* activity_card = _card(activity_layout);
  activity_layout->setContentsMargins(20, 18, 20, 18);
  auto* heading = new QLabel("Activity");
  QFont heading_font;
  heading_font.setPointSize(14);
  heading_font.setBold(true);
  heading->setFont(heading_font);
  activity_layout->addWidget(heading);
  activity = new QPlainTextEdit;
  activity->setReadOnly(true);
  // The newest lines stay; the oldest go once there are more.
  activity->setMaximumBlockCount(ACTIVITY_LINE_LIMIT);
  activity_layout->addWidget(activity, 1);
  layout->addWidget(activity_card, 1);
}

void MarrowfenConnectWindow::_build_tray_icon() {
  QPixmap logo = load_asset(_options.resource_root, LOGO_ASSET);
  QIcon icon = logo.isNull() ? style()->standardIcon(QStyle::SP_ComputerIcon) : QIcon(logo);
  setWindowIcon(icon);

  QIcon tray_image = icon;
#ifdef Q_OS_MACOS
  QPixmap menubar = load_asset(_options.resource_root, MENUBAR_TEMPLATE_ASSET);
  if (!menubar.isNull()) {
    tray_image = QIcon(menubar);
    tray_image.setIsMask(true);
  }
#endif

  tray_icon = new QSystemTrayIcon(tray_image, this);
  tray_menu = new QMenu(this);
  connect(tray_menu, &QMenu::aboutToShow, this, &MarrowfenConnectWindow::refresh_tray_menu);
  tray_icon->setContextMenu(tray_menu);
  tray_icon->setToolTip("Marrowfen Connect");
  tray_icon->show();
}

// ---------------------------------------------------------------------------
// Window state

void MarrowfenConnectWindow::show_window() {
  showNormal();
  raise();
  activateWindow();
}

void MarrowfenConnectWindow::quit_application() {
  quitting = true;
  if (runner) runner->stop();
  tray_icon->hide();
  QCoreApplication::quit();
}

void MarrowfenConnectWindow::closeEvent(QCloseEvent* event) {
  if (quitting) {
    if (runner) runner->stop();
    event->accept();
    return;
  }
  hide();
  event->ignore();
}

// ---------------------------------------------------------------------------
// Sign-in

void MarrowfenConnectWindow::show_login() {
  pages->setCurrentWidget(login_page);
  login_button->setEnabled(true);
  login_status->clear();

  config::RememberedLogin remembered;
  std::string password;
  try {
    remembered = config::RememberedLogin::load();
    if (!remembered.email.empty()) password = remembered.password();
  } catch (const std::exception&) {
    remembered = {};
    password.clear();
  }
  email_input->setText(qs(remembered.email));
  password_input->setText(qs(password));
  if (!remembered.computer_name.empty()) computer_input->setText(qs(remembered.computer_name));
  remember_password->setChecked(remembered.email.empty() || !password.empty());
  email_input->setFocus();
}

void MarrowfenConnectWindow::begin_login(bool /*checked*/, const QString& warehouse_id) {
  if (!login_button->isEnabled()) return;

  LoginValues values{_options.server_url, email_input->text().toStdString(), password_input->text().toStdString(),
                     computer_input->text().toStdString(), warehouse_id.toStdString()};
  _pending_login = PendingLogin{text::unicode_lower(email_input->text().trimmed().toStdString()), values.password,
                                values.computer_name, remember_password->isChecked()};

  login_button->setEnabled(false);
  login_status->setText(QString::fromUtf8("Signing in securely\u2026"));

  std::thread worker([values = std::move(values), signals = _login_gate]() mutable {
    name_current_thread("marrowfen-connect-login");
    _perform_login(std::move(values), signals);
  });
  worker.detach();
}

void MarrowfenConnectWindow::_perform_login(LoginValues values,
                                            const std::shared_ptr<SignalGate<LoginSignals>>& signals) {
  auto fail = [&signals](const QString& message) {
    signals->emit_through([&](LoginSignals& holder) { Q_EMIT holder.failed(message); });
  };
  try {
    config::AgentConfig config = auth::login_with_password(
        {values.server_url, values.email, values.password, values.computer_name, values.warehouse_id, nullptr});
    values.password.clear();
    signals->emit_through([&](LoginSignals& holder) { Q_EMIT holder.succeeded(config); });
  } catch (const auth::WarehouseSelectionRequired& failure) {
    WarehouseList warehouses{failure.warehouses()};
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

void MarrowfenConnectWindow::choose_warehouse(const WarehouseList& warehouses) {
  login_button->setEnabled(true);
  login_status->setText("Choose the warehouse for this computer.");
  WarehouseDialog dialog(warehouses.items, this);
  if (_options.prompts->exec(dialog) == QDialog::Accepted) begin_login(false, dialog.warehouse_id());
}

void MarrowfenConnectWindow::login_failed(const QString& message) {
  if (!remember_password->isChecked()) password_input->clear();
  login_status->setText(message);
  login_button->setEnabled(true);
  _options.prompts->critical(this, "Unable to Sign In", message);
}

void MarrowfenConnectWindow::login_succeeded(const config::AgentConfig& signed_in) {
  try {
    if (_pending_login && _pending_login->remember) {
      config::RememberedLogin{_pending_login->email, _pending_login->computer_name}.save(_pending_login->password);
    } else {
      config::RememberedLogin::clear();
    }
  } catch (const std::exception& failure) {
    _options.prompts->warning(this, "Password Was Not Remembered", QString::fromStdString(failure.what()));
  }
  _pending_login.reset();
  password_input->clear();
  show_connected(signed_in);
  start_agent(signed_in);
}

// ---------------------------------------------------------------------------
// Connected page and the agent

void MarrowfenConnectWindow::show_connected(const config::AgentConfig& connected) {
  config = connected;
  connection_status->setText(qs("Connected to " + connected.warehouse));
  account_value->setText(connected.account_email.empty() ? QString("Previously connected account")
                                                         : qs(connected.account_email));
  role_value->setText(connected.role.empty() ? QString("Warehouse account") : title_case(qs(connected.role)));
  activity->clear();
  pages->setCurrentWidget(connected_page);
  update_tray_tooltip();
}

void MarrowfenConnectWindow::start_agent(const config::AgentConfig& connected) {
  discovery = _options.make_discovery ? _options.make_discovery()
                                      : std::make_shared<discovery::PrinterDiscovery>();
  const quint64 generation = ++_agent_generation;

  std::shared_ptr<client::MarrowfenClient> client;
  try {
    client = std::make_shared<client::MarrowfenClient>(connected);
  } catch (const std::exception& failure) {
    // The token went missing between reading or storing it and now: the agent
    // cannot start, which looks to the user like an agent that stopped at once.
    logger().exception(failure, "Connection stopped: %s", std::string(failure.what()));
    runner.reset();
    connection_status->setStyleSheet(STOPPED_STYLE);
    connection_status->setText("Connection stopped. Sign out and sign in again.");
    return;
  }
  runner = std::make_shared<client::AgentRunner>(client, discovery, _options.agent_interval);

  std::thread agent([runner = runner, signals = _runner_gate, generation] {
    name_current_thread("marrowfen-connect-agent");
    QString message;
    try {
      runner->run_forever();
      return;
    } catch (const std::exception& failure) {
      std::string text = failure.what();
      logger().exception(failure, "Connection stopped: %s", text);
      message = QString::fromStdString(text);
    } catch (...) {
      logger().error("Connection stopped: %s", std::string("unexpected failure"));
      message = "unexpected failure";
    }
    signals->emit_through([&](RunnerSignals& holder) { Q_EMIT holder.stopped(message, generation); });
  });
  runner_thread = agent.get_id();
  agent.detach();
}

void MarrowfenConnectWindow::runner_stopped(const QString& /*message*/, quint64 agent) {
  if (!runner || agent != _agent_generation) return;
  connection_status->setText("Connection stopped. Sign out and sign in again.");
  connection_status->setStyleSheet(STOPPED_STYLE);
}

void MarrowfenConnectWindow::sign_out() {
  if (!config) return;
  if (!_options.prompts->question(this, "Sign Out", "Disconnect this computer from Marrowfen?")) return;

  if (runner) runner->stop();
  try {
    client::MarrowfenClient(*config).revoke();
  } catch (const std::runtime_error&) {
    // The token is gone or the service did not take the logout: signing out
    // locally goes on regardless.
  }
  try {
    config->clear();
  } catch (const std::exception& failure) {
    _options.prompts->warning(this, "Sign Out", QString::fromStdString(failure.what()));
  }

  config.reset();
  runner.reset();
  runner_thread.reset();
  discovery.reset();

  connection_status->setStyleSheet(CONNECTED_STYLE);
  show_login();
  show_window();
  update_tray_tooltip();
}

void MarrowfenConnectWindow::drain_logs() {
  std::vector<std::string> texts = log_messages->take_all();
  if (texts.empty()) return;
  std::string joined;
  for (const std::string& text : texts) {
    if (!joined.empty()) joined += '\n';
    joined += text;
  }
  activity->appendPlainText(qs(joined));
}

// ---------------------------------------------------------------------------
// Tray

std::vector<discovery::Printer> MarrowfenConnectWindow::_printer_listing() {
  if (!discovery) return {};
  return discovery->printers();
}

void MarrowfenConnectWindow::refresh_tray_menu() {
  tray_menu->clear();
  auto add_disabled = [this](const QString& text) { tray_menu->addAction(text)->setEnabled(false); };

  add_disabled(config ? menu_text("Connected to " + config->warehouse) : QString("Not connected"));
  tray_menu->addSeparator();
  add_disabled("Found printers");
  std::vector<discovery::Printer> printers = _printer_listing();
  for (const discovery::Printer& printer : printers) {
    const std::string& details = printer.default_page_size.empty() ? printer.endpoint : printer.default_page_size;
    add_disabled(menu_text(printer.name) + QString::fromUtf8(" \u2014 ") + menu_text(details));
  }
  if (printers.empty()) add_disabled("No printers found");
  tray_menu->addSeparator();
  // Read from the autostart directory at every opening, so a change made there
  // by other means shows.
  QAction* start_at_login = tray_menu->addAction("Start at Login");
  start_at_login->setCheckable(true);
  start_at_login->setChecked(autostart::is_enabled());
  connect(start_at_login, &QAction::triggered, this, &MarrowfenConnectWindow::set_start_at_login);
  tray_menu->addAction("Open Marrowfen Connect", this, &MarrowfenConnectWindow::show_window);
  tray_menu->addAction("Quit Marrowfen Connect", this, &MarrowfenConnectWindow::quit_application);
}

void MarrowfenConnectWindow::set_start_at_login(bool enabled) {
  try {
    if (enabled) {
      autostart::enable(_options.program);
    } else {
      autostart::disable();
    }
  } catch (const std::exception& error) {
    _options.prompts->warning(this, "Start at Login", qs(error.what()));
  }
}

void MarrowfenConnectWindow::update_tray_tooltip() {
  if (config) {
    // Built in one step: a warehouse named like "Bay %1" stays as it is.
    tray_icon->setToolTip(QStringLiteral("Marrowfen Connect\n") + qs(config->warehouse) + QStringLiteral("\n") +
                          QString::number(_printer_listing().size()) + QStringLiteral(" printer(s) found"));
  } else {
    tray_icon->setToolTip("Marrowfen Connect\nNot connected");
  }
}

}  // namespace marrowfen::gui
