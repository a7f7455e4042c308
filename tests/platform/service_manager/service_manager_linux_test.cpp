#include "platform/service_manager/service_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/test_support.h"

namespace marrowfen::service_manager {
namespace {

using ::marrowfen::testing::ScopedEnv;
using ::marrowfen::testing::TempDir;

// A service manager's notification socket, as systemd makes it: a datagram
// socket whose path goes to the service in NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : _path(path.string()) {
    _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, _path.c_str(), sizeof address.sun_path - 1);
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind";
    timeval wait{2, 0};
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~NotifySocket() { ::close(_fd); }
  const std::string& path() const { return _path; }
  // The next message, or empty after two seconds without one.
  std::string next() {
    char buffer[4096];
    const ssize_t got = ::recv(_fd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }

 private:
  std::string _path;
  int _fd = -1;
};

TEST(ServiceManagerNotices, GoToTheManagersSocketOneLineEach) {
  TempDir dir;
  NotifySocket socket(dir / "notify");
  ScopedEnv notify("NOTIFY_SOCKET", socket.path());
  EXPECT_TRUE(listening());

  // A warehouse's name in a status line cannot add assignments of its own.
  notify_ready("Connected to Nord\nMAINPID=1\nREADY=0");
  EXPECT_EQ(socket.next(), "READY=1\nSTATUS=Connected to Nord MAINPID=1 READY=0");
  notify_status("Reconnecting\x1b[2J");
  EXPECT_EQ(socket.next(), "STATUS=Reconnecting [2J");
  notify_watchdog();
  EXPECT_EQ(socket.next(), "WATCHDOG=1");
  notify_stopping("Stopping");
  EXPECT_EQ(socket.next(), "STOPPING=1\nSTATUS=Stopping");
}

TEST(ServiceManagerNotices, AreNothingWithoutAManager) {
  ScopedEnv notify("NOTIFY_SOCKET", std::nullopt);
  EXPECT_FALSE(listening());
  notify_ready("Connected");
  notify_watchdog();
}

TEST(ServiceManagerWatchdog, IsTheIntervalTheManagerSetForThisProcess) {
  {
    ScopedEnv usec("WATCHDOG_USEC", "120000000");
    ScopedEnv pid("WATCHDOG_PID", std::nullopt);
    EXPECT_EQ(watchdog_interval(), std::chrono::microseconds(120'000'000));
  }
  {
    ScopedEnv usec("WATCHDOG_USEC", "120000000");
    ScopedEnv pid("WATCHDOG_PID", std::to_string(::getpid()));
    EXPECT_EQ(watchdog_interval(), std::chrono::microseconds(120'000'000));
  }
  {
    // Meant for another process (the service's parent, say).
    ScopedEnv usec("WATCHDOG_USEC", "120000000");
    ScopedEnv pid("WATCHDOG_PID", std::to_string(::getpid() + 1));
    EXPECT_EQ(watchdog_interval(), std::nullopt);
  }
  ScopedEnv usec("WATCHDOG_USEC", std::nullopt);
  EXPECT_EQ(watchdog_interval(), std::nullopt);
}

TEST(ServiceManagerDirectories, AreTheFirstAbsoluteOnesItHandedOver) {
  ScopedEnv credentials("CREDENTIALS_DIRECTORY", "/run/credentials/marrowfen-connect.service");
  ScopedEnv state("STATE_DIRECTORY", "/var/lib/marrowfen-connect:/var/lib/other");
  ScopedEnv runtime("RUNTIME_DIRECTORY", "run/relative");
  ScopedEnv configuration("CONFIGURATION_DIRECTORY", "");
  const HandedOver handed = handed_over();
  EXPECT_EQ(handed.credentials, std::filesystem::path("/run/credentials/marrowfen-connect.service"));
  EXPECT_EQ(handed.state, std::filesystem::path("/var/lib/marrowfen-connect"));
  EXPECT_EQ(handed.runtime, std::nullopt);
  EXPECT_EQ(handed.configuration, std::nullopt);
}

}  // namespace
}  // namespace marrowfen::service_manager
