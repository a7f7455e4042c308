#pragma once
// The record that a job is about to be posted to a printer, made durable on a
// thread of its own while the agent's thread reports `printing`: the one wait
// for the disk on a job's road then runs beside a request to the service
// instead of after it. The road waits for both before the POST.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "journal/job_journal.h"

namespace marrowfen::journal {

inline constexpr const char* JOURNAL_THREAD_NAME = "marrowfen-journal";

class BackgroundPost {
 public:
  explicit BackgroundPost(std::shared_ptr<JobJournal> journal);
  // Waits for a record under way, then ends the thread.
  ~BackgroundPost();
  BackgroundPost(const BackgroundPost&) = delete;
  BackgroundPost& operator=(const BackgroundPost&) = delete;

  // Starts JobJournal::about_to_post on the journal's thread (started with
  // the first record) and returns at once. One record at a time: a record
  // started before is waited for first.
  void start(const std::string& job_id, const std::string& printer, const std::string& endpoint);
  // Returns once the record started last is on the disk (at once when none
  // is under way).
  void wait();

 private:
  struct Post {
    std::string job_id, printer, endpoint;
  };
  void _serve();

  std::shared_ptr<JobJournal> _journal;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::optional<Post> _post;   // started, not yet made
  bool _ending = false;
  std::thread _thread;
};

}  // namespace marrowfen::journal
