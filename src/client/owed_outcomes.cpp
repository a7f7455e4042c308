#include "client/owed_outcomes.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

#include "client/job_execution.h"
#include "client/marrowfen_client.h"
#include "marrowfen/loggers.h"
#include "platform/http/http.h"

namespace marrowfen::client {

std::vector<journal::PendingOutcome> report_owed_and_discard(journal::JobJournal& journal,
                                                             const config::AgentConfig& config, double seconds) {
  const std::vector<journal::PendingOutcome> owed = journal.pending_outcomes();
  if (!owed.empty()) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    try {
      MarrowfenClient client(config);
      for (const journal::PendingOutcome& outcome : owed) {
        const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        try {
          client.status(outcome.job_id, outcome.status, outcome.detail, std::min(left, STOPPED_REPORT_TIMEOUT),
                        http::OnStop::carry_on);
          journal.taken(outcome.job_id);
        } catch (const http::RequestFailure& failure) {
          // Unreachable or silent: the others would fare no better.
          if (failure.kind() != http::FailureKind::StatusFailure) break;
        }
      }
    } catch (const std::exception&) {
      // No token to send them with: all of them are given up.
    }
  }
  std::vector<journal::PendingOutcome> given_up = journal.discard();
  for (const journal::PendingOutcome& outcome : given_up) {
    log::program_logger().warning(
        "Gave up reporting the outcome of print job %s (%s) to Marrowfen: the agent's job journal is discarded.",
        outcome.job_id, outcome.status);
  }
  return given_up;
}

}  // namespace marrowfen::client
