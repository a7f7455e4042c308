#pragma once
// What the journal's tests share: a temporary directory, a virtual clock, a
// journal of one agent over a recording medium, and the steps of a job's road.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "journal/job_journal.h"
#include "journal/recording_medium.h"
#include "support/test_support.h"
#include "support/virtual_clock.h"

namespace marrowfen::journal {

class JournalTest : public ::testing::Test {
 protected:
  static constexpr const char* AGENT = "https://connect.marrowfen.example|42";

  std::shared_ptr<JobJournal> open_journal(JournalBounds bounds = {}) {
    return JobJournal::open(std::make_unique<testing::RecordingMedium>(file_medium(dir(), AGENT), medium_log),
                            AGENT, clock, bounds);
  }
  std::filesystem::path dir() const { return temp / "state"; }
  std::filesystem::path file() const { return dir() / journal_file_name(AGENT); }
  void advance(double seconds) { clock->set(clock->now() + seconds); }

  // A job's road up to `steps` of: received, printing, posting, outcome, taken.
  void road(JobJournal& journal, const std::string& job, int steps = 5, const std::string& status = "succeeded",
            const std::string& detail = "printed") {
    if (steps >= 1) journal.received(job);
    if (steps >= 2) journal.printing_reported(job, "Label Desk");
    if (steps >= 3) journal.about_to_post(job, "Label Desk", "http://10.0.0.7:8100");
    if (steps >= 4) journal.outcome(job, status, detail);
    if (steps >= 5) journal.taken(job);
  }

  testing::TempDir temp;
  std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>();
  std::shared_ptr<testing::RecordingMedium::Log> medium_log = std::make_shared<testing::RecordingMedium::Log>();
};

}  // namespace marrowfen::journal
