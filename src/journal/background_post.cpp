/*
 * Hands one record at a time to a worker thread through the single slot _post, guarded by _mutex.
 * A filled slot means work under way; start, wait and the destructor all sleep on _changed until
 * it is empty.
 */
#include "journal/background_post.h"

#include <utility>

#include "platform/thread/thread_name.h"

namespace marrowfen::journal {

BackgroundPost::BackgroundPost(std::shared_ptr<JobJournal> journal) : _journal(std::move(journal)) {}

BackgroundPost::~BackgroundPost() {
  {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return !_post; });
    _ending = true;
  }
  _changed.notify_all();
  if (_thread.joinable()) _thread.join();
}

void BackgroundPost::start(const std::string& job_id, const std::string& printer, const std::string& endpoint) {
  {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return !_post; });
    _post = Post{job_id, printer, endpoint};
    if (!_thread.joinable()) _thread = std::thread([this] { _serve(); });
  }
  _changed.notify_all();
}

void BackgroundPost::wait() {
  std::unique_lock lock(_mutex);
  _changed.wait(lock, [this] { return !_post; });
}

void BackgroundPost::_serve() {
  threads::set_current_thread_name(JOURNAL_THREAD_NAME);
  std::unique_lock lock(_mutex);
  while (true) {
    _changed.wait(lock, [this] { return _post || _ending; });
    // Checked by the slot, not by _ending, so a record already handed over is still made before
    // the thread ends.
    if (!_post) return;
    const Post post = *_post;
    lock.unlock();
    try {
      // A journal that cannot write goes on in memory, without throwing.
      _journal->about_to_post(post.job_id, post.printer, post.endpoint);
    } catch (...) {
    }
    lock.lock();
    // Emptied only after the write, and after an exception too; otherwise waiters would return too
    // early, or never.
    _post.reset();
    _changed.notify_all();
  }
}

}  // namespace marrowfen::journal
