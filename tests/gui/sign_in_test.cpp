// The sign-in page: what it shows, each way a sign-in can fail, the warehouse
// choice and remembering the form.

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>

#include "config/config_store.h"
#include "desktop_fixture.h"
#include "gui/warehouse_dialog.h"
#include "platform/sysinfo/sysinfo.h"

namespace marrowfen::gui::testing {
namespace {

using ::marrowfen::testing::write_file;

// --- What show_login puts into the form ---------------------------------------

enum class Remembered { nothing, email_and_password, email_without_password, vault_fails, file_broken };

struct FormCase {
  const char* name;
  Remembered remembered;
  const char* email;
  const char* password;
  bool computer_is_remembered;
  bool checked;
};

class LoginFormTest : public DesktopTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(LoginFormTest, FillsTheFormFromTheRememberedLogin) {
  const FormCase& c = GetParam();
  if (c.remembered != Remembered::nothing) {
    config::RememberedLogin{"ann@example.com", "Packing desk"}.save("s3cret");
  }
  if (c.remembered == Remembered::email_without_password) {
    vault->remove(config::SERVICE_NAME, config::REMEMBERED_PASSWORD_KEY);
  }
  if (c.remembered == Remembered::vault_fails) vault->set_fail(true);
  if (c.remembered == Remembered::file_broken) write_file(config_dir / "remembered-login.json", "[1, 2]");

  auto window = make_window();

  LoginPage& page = *window->login_page();

  EXPECT_EQ(window->pages()->currentWidget(), window->login_page());
  EXPECT_EQ(page.email_input()->text(), c.email);
  EXPECT_EQ(page.password_input()->text(), c.password);
  EXPECT_EQ(page.computer_input()->text(),
            c.computer_is_remembered ? "Packing desk" : QString::fromStdString(sysinfo::host_name()));
  EXPECT_EQ(page.remember_password()->isChecked(), c.checked);
  EXPECT_TRUE(page.login_button()->isEnabled());
  EXPECT_TRUE(page.login_status()->text().isEmpty());
  EXPECT_EQ(page.password_input()->echoMode(), QLineEdit::Password);
}

INSTANTIATE_TEST_SUITE_P(
    SignIn, LoginFormTest,
    ::testing::Values(
        FormCase{"nothing_remembered", Remembered::nothing, "", "", false, true},
        FormCase{"email_and_password", Remembered::email_and_password, "ann@example.com", "s3cret", true, true},
        FormCase{"password_gone", Remembered::email_without_password, "ann@example.com", "", true, false},
        FormCase{"vault_unavailable", Remembered::vault_fails, "", "", false, true},
        FormCase{"file_not_an_object", Remembered::file_broken, "", "", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Failures -------------------------------------------------------------------

struct FailureCase {
  const char* name;
  const char* email;
  const char* password;
  bool remember;
  // Server address: the simulator's when empty; "{refused}" a closed loopback port.
  std::string server;
  bool vault_fails;
  // The expected message; empty: any non-empty text (the HTTP facility's own).
  const char* message;
};

class SignInFailureTest : public DesktopTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SignInFailureTest, ShowsTheMessageInTheStatusLineAndABox) {
  const FailureCase& c = GetParam();
  WindowOptions window_options = options();
  if (c.server == "{refused}") window_options.server_url = "http://127.0.0.1:9";
  else if (c.server.rfind("{sim}", 0) == 0) window_options.server_url = service->url() + c.server.substr(5);
  else if (!c.server.empty()) window_options.server_url = c.server;
  MarrowfenConnectWindow window(window_options);
  LoginPage& page = *window.login_page();
  if (c.vault_fails) vault->set_fail(true);

  sign_in(window, c.email, c.password, c.remember);

  EXPECT_EQ(window.pages()->currentWidget(), window.login_page());
  EXPECT_TRUE(page.login_button()->isEnabled());
  ASSERT_EQ(prompts->boxes.size(), 1u);
  EXPECT_EQ(prompts->boxes[0].kind, "critical");
  EXPECT_EQ(prompts->boxes[0].title, "Unable to Sign In");
  EXPECT_EQ(prompts->boxes[0].text, page.login_status()->text());
  if (*c.message) EXPECT_EQ(page.login_status()->text(), c.message);
  else EXPECT_FALSE(page.login_status()->text().isEmpty());
  // The typed password stays for another attempt only while remembering is on.
  EXPECT_EQ(page.password_input()->text(), c.remember ? QString(c.password) : QString());
  EXPECT_TRUE(window.session()->config() == std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    SignIn, SignInFailureTest,
    ::testing::Values(
        FailureCase{"empty_email", "", PASSWORD, true, "", false, "Enter both your email and password."},
        FailureCase{"wrong_password_forgotten", DEMO_EMAIL, "wrong", false, "", false, ""},
        FailureCase{"wrong_password_kept", DEMO_EMAIL, "wrong", true, "", false, ""},
        FailureCase{"plain_http_elsewhere", DEMO_EMAIL, PASSWORD, true, "http://printers.example.com", false,
                    "Marrowfen Connect requires HTTPS except for localhost development."},
        FailureCase{"server_unreachable", DEMO_EMAIL, PASSWORD, true, "{refused}", false, ""},
        FailureCase{"no_login_api", DEMO_EMAIL, PASSWORD, true, "{sim}/elsewhere", false,
                    "This Marrowfen server does not have the Connect login API. Deploy the latest Marrowfen "
                    "server version and try again."},
        FailureCase{"vault_refuses_token", DEMO_EMAIL, PASSWORD, true, "", true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Success, double clicks and the warehouse choice ----------------------------

using SignInTest = DesktopTest;

TEST_F(SignInTest, SuccessShowsTheConnectedPageAndStartsTheAgent) {
  auto window = make_window();
  LoginPage& page = *window->login_page();
  page.email_input()->setText("  Demo@Marrowfen.Example ");
  page.password_input()->setText(PASSWORD);
  page.login_button()->click();
  page.login_button()->click();  // a second click while signing in does nothing
  EXPECT_EQ(page.login_status()->text(), QString::fromUtf8("Signing in securely\u2026"));
  EXPECT_FALSE(page.login_button()->isEnabled());
  ASSERT_TRUE(wait_until([&] { return window->pages()->currentWidget() == window->connected_page(); }));

  EXPECT_EQ(window->connected_page()->connection_status()->text(), "Connected to Demo Warehouse");
  EXPECT_EQ(window->connected_page()->account_value()->text(), DEMO_EMAIL);
  EXPECT_EQ(window->connected_page()->role_value()->text(), "Admin");
  EXPECT_TRUE(page.password_input()->text().isEmpty());
  EXPECT_FALSE(page.pending_login().has_value());
  EXPECT_NE(window->session()->agent(), nullptr);
  EXPECT_TRUE(prompts->boxes.empty());
  EXPECT_EQ(config::AgentConfig::load(), *window->session()->config());
  EXPECT_EQ(config::RememberedLogin::load(),
            (config::RememberedLogin{DEMO_EMAIL, page.computer_input()->text().toStdString()}));
  EXPECT_EQ(request_count("/api/v1/agents/login"), 1);
  EXPECT_TRUE(wait_until([&] {
    return window->connected_page()->activity()->toPlainText().contains(
        "Connected to Marrowfen; waiting for local printer discovery.");
  }));
}

// The sign-in worker outlives a window closed under it: what it hands back
// when its exchange ends must reach nothing of the window.
TEST_F(SignInTest, WindowDestroyedWhileTheWorkerIsSigningIn) {
  add_fault({{"kind", "slow_head"}, {"delay", 60}, {"count", 1}, {"path", "/api/v1/agents/login"}});
  auto window = make_window();
  LoginPage& page = *window->login_page();
  page.email_input()->setText(DEMO_EMAIL);
  page.password_input()->setText(PASSWORD);
  page.login_button()->click();
  // The service holds the sign-in once it has taken the rule.
  ASSERT_TRUE(wait_until([&] { return faults_used_up(); }));

  window.reset();
  clear_faults();  // the service answers the held sign-in now

  EXPECT_TRUE(wait_until([] { return program_threads().isEmpty(); }))
      << program_threads().join(", ").toStdString();
  EXPECT_EQ(request_count("/api/v1/agents/login"), 1);
}

TEST_F(SignInTest, WarehouseDialogListsTheAccountsWarehouses) {
  auto window = make_window();
  std::vector<QString> labels;
  bool first_checked = false;
  prompts->on_dialog = [&](QDialog& dialog) {
    auto& chooser = dynamic_cast<WarehouseDialog&>(dialog);
    for (QRadioButton* button : chooser.buttons()) labels.push_back(button->text());
    first_checked = !chooser.buttons().empty() && chooser.buttons().front()->isChecked();
    EXPECT_EQ(chooser.warehouse_id(), "1");
    EXPECT_TRUE(chooser.isModal());
    EXPECT_GE(chooser.minimumWidth(), 430);
    EXPECT_TRUE(chooser.button_box()->button(QDialogButtonBox::Ok)->isDefault());
    EXPECT_EQ(window->login_page()->login_status()->text(), "Choose the warehouse for this computer.");
    chooser.buttons().back()->setChecked(true);
    EXPECT_EQ(chooser.warehouse_id(), "south-3");
    return int(QDialog::Accepted);
  };

  sign_in(*window, MULTI_EMAIL, PASSWORD);
  ASSERT_TRUE(wait_until([&] { return window->pages()->currentWidget() == window->connected_page(); }));

  ASSERT_EQ(prompts->boxes.size(), 1u);
  EXPECT_EQ(prompts->boxes[0].title, "Choose a Warehouse");
  EXPECT_EQ(labels, (std::vector<QString>{"Demo Warehouse  (Admin)", "North Dock  (Warehouse_Manager)",
                                          "South Yard  (Operator)"}));
  EXPECT_TRUE(first_checked);
  EXPECT_EQ(window->connected_page()->connection_status()->text(), "Connected to South Yard");
  EXPECT_EQ(window->connected_page()->role_value()->text(), "Operator");
}

TEST_F(SignInTest, CancellingTheWarehouseChoiceLeavesTheFormReady) {
  auto window = make_window();
  sign_in(*window, MULTI_EMAIL, PASSWORD);  // the scripted dialog rejects
  EXPECT_EQ(window->pages()->currentWidget(), window->login_page());
  EXPECT_TRUE(window->login_page()->login_button()->isEnabled());
  EXPECT_EQ(window->login_page()->login_status()->text(), "Choose the warehouse for this computer.");
  ASSERT_EQ(prompts->boxes.size(), 1u);
  EXPECT_EQ(prompts->boxes[0].kind, "dialog");
}

TEST(WarehouseDialogTest, EmptyListGivesNoChoicesAndAnEmptyId) {
  ensure_application();
  WarehouseDialog dialog(auth::parse_warehouses(Json::array()));
  EXPECT_TRUE(dialog.buttons().empty());
  EXPECT_EQ(dialog.warehouse_id(), "");
  WarehouseDialog odd(auth::parse_warehouses(Json::parse(R"([{"id": 7}, {"name": "Yard", "role": 3}])")));
  ASSERT_EQ(odd.buttons().size(), 2u);
  EXPECT_EQ(odd.buttons()[0]->text(), "  ()");
  EXPECT_EQ(odd.buttons()[1]->text(), "Yard  (3)");
  EXPECT_EQ(odd.warehouse_id(), "7");
  // An entry that is not an object is a choice without a name, role or id.
  WarehouseDialog not_object(auth::parse_warehouses(Json::parse(R"(["Dock", 4])")));
  ASSERT_EQ(not_object.buttons().size(), 2u);
  EXPECT_EQ(not_object.buttons()[0]->text(), "  ()");
  EXPECT_EQ(not_object.warehouse_id(), "");
}

// --- Remembering through sign-out ---------------------------------------------

struct RememberCase {
  const char* name;
  bool remember;
};

class RememberTest : public DesktopTest, public ::testing::WithParamInterface<RememberCase> {};

TEST_P(RememberTest, SignOutReturnsToTheFormAsRemembered) {
  auto window = make_window();
  LoginPage& page = *window->login_page();
  page.computer_input()->setText("Dock PC");
  sign_in(*window, DEMO_EMAIL, PASSWORD, GetParam().remember);
  ASSERT_EQ(window->pages()->currentWidget(), window->connected_page());

  window->connected_page()->sign_out();

  ASSERT_EQ(prompts->boxes.size(), 1u);
  EXPECT_EQ(prompts->boxes[0].kind, "question");
  EXPECT_EQ(prompts->boxes[0].title, "Sign Out");
  EXPECT_EQ(prompts->boxes[0].text, "Disconnect this computer from Marrowfen?");
  EXPECT_EQ(window->pages()->currentWidget(), window->login_page());
  EXPECT_EQ(page.email_input()->text(), GetParam().remember ? DEMO_EMAIL : "");
  EXPECT_EQ(page.password_input()->text(), GetParam().remember ? PASSWORD : "");
  EXPECT_EQ(page.computer_input()->text(), "Dock PC");
  EXPECT_TRUE(page.remember_password()->isChecked());
  EXPECT_EQ(window->session()->agent(), nullptr);
  EXPECT_EQ(window->session()->discovery(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(config_dir / "config.json"));
  EXPECT_EQ(window->tray()->tray_icon()->toolTip(), "Marrowfen Connect\nNot connected");
}

INSTANTIATE_TEST_SUITE_P(SignIn, RememberTest,
                         ::testing::Values(RememberCase{"remember_on", true}, RememberCase{"remember_off", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignInTest, FailingToRememberWarnsAndConnectsAnyway) {
  auto window = make_window();
  std::filesystem::create_directories(config_dir / "remembered-login.json");  // cannot be replaced by a file
  sign_in(*window, DEMO_EMAIL, PASSWORD);
  ASSERT_TRUE(wait_until([&] { return window->pages()->currentWidget() == window->connected_page(); }));
  ASSERT_EQ(prompts->boxes.size(), 1u);
  EXPECT_EQ(prompts->boxes[0].kind, "warning");
  EXPECT_EQ(prompts->boxes[0].title, "Password Was Not Remembered");
  EXPECT_FALSE(prompts->boxes[0].text.isEmpty());
  EXPECT_NE(window->session()->agent(), nullptr);
}

}  // namespace
}  // namespace marrowfen::gui::testing
