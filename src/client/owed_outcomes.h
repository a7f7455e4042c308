#pragma once
// The end of an agent's job journal, when the agent is signed out or its
// service removed: the outcomes the service has not taken get one last try,
// then the journal goes, and what is given up is said.

#include <vector>

#include "config/config_store.h"
#include "journal/job_journal.h"

namespace marrowfen::client {

// How long the last try of the owed outcomes may take in all.
inline constexpr double OWED_REPORTS_TIMEOUT = 15.0;

// Once the journal's agent has stopped: reports each outcome the service has
// not taken, oldest first, with the token of `config` and within `seconds` in
// all (the rest are not tried once the service cannot be reached), marking
// those it takes; then discards the journal, with a WARNING naming each
// outcome given up, and returns them. Never throws.
std::vector<journal::PendingOutcome> report_owed_and_discard(journal::JobJournal& journal,
                                                             const config::AgentConfig& config,
                                                             double seconds = OWED_REPORTS_TIMEOUT);

}  // namespace marrowfen::client
