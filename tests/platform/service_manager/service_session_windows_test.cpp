// The Windows service's side of the service control manager, played by the
// test: the control handler called with each control code as the manager
// calls it, and every status report the session makes recorded. Wine's
// manager sends only the stop, never shutdown or pre-shutdown, and cannot show
// the wait hints and checkpoints it was given, so they are checked here.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_manager/service_manager.h"
#include "platform/windows/service_account.h"
#include "platform/windows/service_control.h"

namespace marrowfen::windows {
namespace {

using namespace std::chrono_literals;

constexpr DWORD TAKEN = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PRESHUTDOWN;

// What the manager was told, and how the process would have ended.
class Manager {
 public:
  StatusReporter reporter() {
    return [this](const SERVICE_STATUS& status) {
      std::lock_guard lock(_mutex);
      _reports.push_back(status);
      _changed.notify_all();
    };
  }
  ServiceSession::Ending ending() {
    return [this](DWORD code) {
      std::lock_guard lock(_mutex);
      _ended = code;
      _changed.notify_all();
    };
  }
  std::vector<SERVICE_STATUS> reports() {
    std::lock_guard lock(_mutex);
    return _reports;
  }
  SERVICE_STATUS last() {
    std::lock_guard lock(_mutex);
    return _reports.empty() ? SERVICE_STATUS{} : _reports.back();
  }
  std::optional<DWORD> ended() {
    std::lock_guard lock(_mutex);
    return _ended;
  }
  // Waits (at most 10 s) until `done` holds for the reports so far.
  bool wait(const std::function<bool(const std::vector<SERVICE_STATUS>&)>& done) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, 10s, [&] { return done(_reports); });
  }
  bool wait_for_ending() {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, 10s, [&] { return _ended.has_value(); });
  }
  // Waits for `count` more reports in `state` after those seen so far.
  bool wait_for_checkpoints(DWORD state, std::size_t count) {
    const std::size_t seen = reports().size();
    return wait([&](const std::vector<SERVICE_STATUS>& reports) {
      std::size_t found = 0;
      for (std::size_t i = seen; i < reports.size(); ++i) found += reports[i].dwCurrentState == state;
      return found >= count;
    });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<SERVICE_STATUS> _reports;
  std::optional<DWORD> _ended;
};

// Short intervals, so that checkpoints come quickly; the limits far off
// unless a case brings one near.
SessionTiming quick(DWORD stop_limit_ms = 60000, std::chrono::milliseconds watchdog = 60s) {
  return SessionTiming{20, stop_limit_ms, watchdog};
}

// The checkpoints of the reports in `state`, which must rise one by one.
void expect_rising_checkpoints(const std::vector<SERVICE_STATUS>& reports, DWORD state) {
  std::optional<DWORD> previous;
  for (const auto& report : reports) {
    if (report.dwCurrentState != state) continue;
    EXPECT_GT(report.dwWaitHint, 0u);
    if (previous) {
      EXPECT_EQ(report.dwCheckPoint, *previous + 1);
    }
    previous = report.dwCheckPoint;
  }
  EXPECT_TRUE(previous.has_value());
}

TEST(ServiceSessionTest, StartsPendingWithRisingCheckpointsUntilTheWorkIsReady) {
  Manager manager;
  ServiceSession session(manager.reporter(), quick(), manager.ending());
  const SERVICE_STATUS first = manager.reports().front();
  EXPECT_EQ(first.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(first.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(first.dwCheckPoint, 1u);
  EXPECT_EQ(first.dwWaitHint, START_WAIT_HINT_MS);
  // A stop may come while it starts.
  EXPECT_EQ(first.dwControlsAccepted, TAKEN);
  ASSERT_TRUE(manager.wait_for_checkpoints(SERVICE_START_PENDING, 3));

  session.running();
  const SERVICE_STATUS running = manager.last();
  EXPECT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(running.dwControlsAccepted, TAKEN);
  EXPECT_EQ(running.dwCheckPoint, 0u);
  EXPECT_EQ(running.dwWaitHint, 0u);
  expect_rising_checkpoints(manager.reports(), SERVICE_START_PENDING);
  EXPECT_FALSE(session.stop_token().stop_requested());
  session.stopped(0);
}

// Each of the manager's ends of a service, through the handler it calls.
class EachStopControl : public ::testing::TestWithParam<DWORD> {};

TEST_P(EachStopControl, BecomesTheRunsStopWithAWaitHintUntilTheWorkHasEnded) {
  Manager manager;
  ServiceSession session(manager.reporter(), quick(), manager.ending());
  session.running();
  int stops = 0;
  const StopCallback counted(session.stop_token(), [&stops] { ++stops; });

  EXPECT_EQ(service_control_handler(GetParam(), 0, nullptr, &session), static_cast<DWORD>(NO_ERROR));
  EXPECT_TRUE(session.stop_token().stop_requested());
  const SERVICE_STATUS pending = manager.last();
  EXPECT_EQ(pending.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(pending.dwControlsAccepted, 0u);
  EXPECT_EQ(pending.dwCheckPoint, 1u);
  EXPECT_EQ(pending.dwWaitHint, STOP_WAIT_HINT_MS);
  // The work takes its time: each second (here each 20 ms) the next checkpoint.
  ASSERT_TRUE(manager.wait_for_checkpoints(SERVICE_STOP_PENDING, 3));
  // A second control while it stops starts no second stop.
  EXPECT_EQ(service_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, &session), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(manager.wait_for_checkpoints(SERVICE_STOP_PENDING, 1));
  EXPECT_EQ(stops, 1);

  session.stopped(0);
  const SERVICE_STATUS stopped = manager.last();
  EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(stopped.dwWaitHint, 0u);
  expect_rising_checkpoints(manager.reports(), SERVICE_STOP_PENDING);
  EXPECT_FALSE(manager.ended().has_value());
  // Nothing more once stopped, not even to a control.
  const std::size_t reported = manager.reports().size();
  EXPECT_EQ(service_control_handler(GetParam(), 0, nullptr, &session), static_cast<DWORD>(NO_ERROR));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(manager.reports().size(), reported);
}

INSTANTIATE_TEST_SUITE_P(ServiceSessionTest, EachStopControl,
                         ::testing::Values(static_cast<DWORD>(SERVICE_CONTROL_STOP),
                                           static_cast<DWORD>(SERVICE_CONTROL_SHUTDOWN),
                                           static_cast<DWORD>(SERVICE_CONTROL_PRESHUTDOWN)),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                           switch (info.param) {
                             case SERVICE_CONTROL_STOP:
                               return std::string("Stop");
                             case SERVICE_CONTROL_SHUTDOWN:
                               return std::string("Shutdown");
                             default:
                               return std::string("PreShutdown");
                           }
                         });

TEST(ServiceSessionTest, AStopWhileStartingWinsOverTheWorksReadiness) {
  Manager manager;
  ServiceSession session(manager.reporter(), quick(), manager.ending());
  EXPECT_EQ(service_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, &session), static_cast<DWORD>(NO_ERROR));
  EXPECT_TRUE(session.stop_token().stop_requested());
  session.running();
  EXPECT_EQ(manager.last().dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  session.stopped(0);
  for (const auto& report : manager.reports()) EXPECT_NE(report.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
}

TEST(ServiceSessionTest, InterrogateReportsAgainAndOtherControlsAreNotTaken) {
  Manager manager;
  ServiceSession session(manager.reporter(), quick(), manager.ending());
  session.running();
  const std::size_t reported = manager.reports().size();
  EXPECT_EQ(service_control_handler(SERVICE_CONTROL_INTERROGATE, 0, nullptr, &session), static_cast<DWORD>(NO_ERROR));
  ASSERT_EQ(manager.reports().size(), reported + 1);
  EXPECT_EQ(manager.last().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  for (DWORD control : {static_cast<DWORD>(SERVICE_CONTROL_PAUSE), static_cast<DWORD>(SERVICE_CONTROL_CONTINUE),
                        static_cast<DWORD>(SERVICE_CONTROL_PARAMCHANGE), static_cast<DWORD>(SERVICE_CONTROL_POWEREVENT),
                        static_cast<DWORD>(200)})
    EXPECT_EQ(service_control_handler(control, 0, nullptr, &session), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED))
        << control;
  EXPECT_EQ(service_control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr),
            static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_FALSE(session.stop_token().stop_requested());
  session.stopped(0);
}

TEST(ServiceSessionTest, AWorkThatFailsEndsWithItsServiceSpecificCode) {
  Manager manager;
  ServiceSession session(manager.reporter(), quick(), manager.ending());
  session.running();
  session.stopping();
  EXPECT_EQ(manager.last().dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_EQ(manager.last().dwWaitHint, STOP_WAIT_HINT_MS);
  session.stopped(EXIT_FAILED);
  const SERVICE_STATUS stopped = manager.last();
  EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, EXIT_FAILED);
}

TEST(ServiceSessionTest, AStopThatOutlivesItsLimitEndsTheProcessAsStopped) {
  Manager manager;
  ServiceSession session(manager.reporter(), quick(200), manager.ending());
  session.running();
  EXPECT_EQ(session.control(SERVICE_CONTROL_STOP), static_cast<DWORD>(NO_ERROR));
  // The work never ends.
  ASSERT_TRUE(manager.wait_for_ending());
  EXPECT_EQ(*manager.ended(), EXIT_STOP_TOO_LONG);
  // Stopped, as asked: the manager's recovery does not start it again.
  const SERVICE_STATUS last = manager.last();
  EXPECT_EQ(last.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(last.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
}

TEST(ServiceSessionTest, AWorkThatStopsShowingSignsOfLifeEndsAsACrash) {
  Manager manager;
  ServiceSession session(manager.reporter(), quick(60000, 150ms), manager.ending());
  session.running();
  session.ping();
  ASSERT_TRUE(manager.wait_for_ending());
  EXPECT_EQ(*manager.ended(), EXIT_HANGING);
  // No last report: to the manager a crash, which its recovery restarts.
  EXPECT_EQ(manager.last().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
}

TEST(ServiceAccountTest, TheVirtualAccountsSidIsWorkedOutAsWindowsDoes) {
  // NT SERVICE\TrustedInstaller, which every Windows has; the name's case
  // does not matter.
  EXPECT_EQ(system_service::service_account_sid("TrustedInstaller"),
            L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  EXPECT_EQ(system_service::service_account_sid("trustedinstaller"),
            system_service::service_account_sid("TRUSTEDINSTALLER"));
}

TEST(ServiceEventsTest, TheProgramsMessagesShowEachEventsTextAsWritten) {
  // As the Event Viewer reads the events of the source whose message file is
  // the service's program.
  HMODULE program = ::LoadLibraryExA(SERVICE_PROGRAM_PATH, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(program, nullptr) << SERVICE_PROGRAM_PATH;
  const std::wstring text = L"Marrowfen Connect stopped on a failure: 100% of 2 (C:\\x).";
  for (unsigned id = 1; id <= service_manager::EVENT_ID_LIMIT; ++id) {
    const DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(text.c_str())};
    wchar_t* shown = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY, program, id, 0,
        reinterpret_cast<LPWSTR>(&shown), 0, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments)));
    ASSERT_GT(length, 0u) << "event " << id << ": " << ::GetLastError();
    std::wstring got(shown, length);
    ::LocalFree(shown);
    while (!got.empty() && (got.back() == L'\n' || got.back() == L'\r')) got.pop_back();
    EXPECT_EQ(got, text) << "event " << id;
  }
  ::FreeLibrary(program);
}

}  // namespace
}  // namespace marrowfen::windows
