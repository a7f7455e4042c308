// The one-desktop lock's channel without the desktop: later starts and quit
// requests reach the copy that holds the claim, in this process or from
// another, and nothing a client does, or fails to do, holds that copy up.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/single_instance/single_instance.h"
#include "raw_client.h"
#include "support/process.h"
#include "support/test_support.h"

namespace marrowfen::instance {
namespace {

using testing::RawClient;

// The requests a claim heard, in order, from its listener's thread.
class Heard {
 public:
  std::function<void(Request)> callback() {
    return [this](Request request) {
      std::lock_guard lock(_mutex);
      _requests.push_back(request);
      _changed.notify_all();
    };
  }
  // The requests heard once there are `count` of them, or after ten seconds.
  std::vector<Request> wait_for(std::size_t count) {
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, std::chrono::seconds(10), [&] { return _requests.size() >= count; });
    return _requests;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<Request> _requests;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  // Linux: the lock and the socket in a runtime directory of the test's own.
  ::marrowfen::testing::TempDir runtime;
  ::marrowfen::testing::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
  const std::string name = "marrowfen-connect-test";
};

TEST_F(SingleInstanceTest, LaterStartsAndQuitRequestsReachTheFirstCopy) {
  Heard heard;
  auto first = SingleInstance::claim(name, heard.callback());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(SingleInstance::claim(name, [](Request) {}), nullptr);
  EXPECT_EQ(heard.wait_for(1), std::vector<Request>{Request::show});
  EXPECT_TRUE(SingleInstance::request_quit(name));
  EXPECT_EQ(heard.wait_for(2), (std::vector<Request>{Request::show, Request::quit}));

  // With no copy left, nobody takes the request.
  first.reset();
  EXPECT_FALSE(SingleInstance::request_quit(name));
}

TEST_F(SingleInstanceTest, AnythingButARequestIsDropped) {
  Heard heard;
  auto first = SingleInstance::claim(name, heard.callback());
  ASSERT_NE(first, nullptr);
  const std::string texts[] = {"", "show", "shows\n", "SHOW\n", "quit\nquit\n", "\xff\xfe\n", std::string(100, 'q')};
  for (const std::string& text : texts) {
    RawClient client(name);
    ASSERT_TRUE(client.connected()) << "sending \"" << text << "\"";
    if (!text.empty()) client.send(text);
  }
  // Clients are served one after the other: the quit comes after them all.
  ASSERT_TRUE(SingleInstance::request_quit(name));
  EXPECT_EQ(heard.wait_for(1), std::vector<Request>{Request::quit});
}

TEST_F(SingleInstanceTest, ASilentClientHoldsUpNeitherTheNextRequestNorTheEnd) {
  Heard heard;
  auto first = SingleInstance::claim(name, heard.callback());
  ASSERT_NE(first, nullptr);
  RawClient silent(name);
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(SingleInstance::request_quit(name));
  EXPECT_EQ(heard.wait_for(1), std::vector<Request>{Request::quit});

  // The copy ends (as after Quit) while a client that sends nothing is connected.
  RawClient another(name);
  ASSERT_TRUE(another.connected());
  auto ended = std::async(std::launch::async, [&] { first.reset(); });
  const bool in_time = ended.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "the claim's end waited for a client that sends nothing";
  another.close();  // lets a listener stuck on it go, so that the test ends either way
  ended.get();
}

TEST_F(SingleInstanceTest, ACopyInAnotherProcessQuitsWhenAsked) {
  ::marrowfen::testing::ProcessOptions options;
  options.args = {INSTANCE_PROBE_PATH, name, "30"};
  options.timeout = std::chrono::seconds(40);
  auto copy = std::async(std::launch::async, [&] { return ::marrowfen::testing::run_process(options); });
  bool taken = false;
  for (int i = 0; i < 300 && !taken; ++i) {
    if (copy.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    taken = SingleInstance::request_quit(name);
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto result = copy.get();
  EXPECT_TRUE(taken);
  EXPECT_EQ(result.exit_status, 0) << result.stdout_text << result.stderr_text;
  EXPECT_NE(result.stdout_text.find("quit"), std::string::npos) << result.stdout_text;
}

}  // namespace
}  // namespace marrowfen::instance
