#pragma once
// Enrolment by a pairing code that the service issued.

#include <string>

#include "config/config_store.h"
#include "platform/sync/stop.h"

namespace marrowfen::auth {

struct PairingRequest {
  std::string server_url;     // taken as given, but for its trailing slashes
  std::string code;
  std::string computer_name;  // the host name when empty
  StopToken stop;             // cuts the exchange short
};

// Redeems the code at "{server}/api/v1/agents/pair" with the service's
// answer read as `agent_id`, `warehouse` and `token` (each required, each as
// text), then stores the configuration (its account e-mail, role and
// warehouse id empty) and the token; returns the configuration. Plain http to
// a host other than this machine is refused before anything is sent, as for
// sign-in. Throws RequestFailure (a status from 400 to 599 included),
// ConnectLoginError for the refused address, ValueError or KeyError for an
// answer without its three members (nothing is stored then), or
// marrowfen::Stopped when the stop cut the exchange short.
config::AgentConfig pair_with_code(const PairingRequest& request);

}  // namespace marrowfen::auth
