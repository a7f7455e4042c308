#pragma once
// Who the one-desktop lock and channel belong to on Windows: the user's SID
// and the session, from the process's token, never from the user's name (two
// accounts can share a name across domains, or once characters outside an
// object name's alphabet are replaced; one account's name can change).
// Declared here for the installer's helper and for tests, which reach the
// channel as a client would. Included only by the Windows files of the
// platform layer, the installer's helper and their tests.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/single_instance/single_instance.h"

namespace marrowfen::windows {

struct InstanceIdentity {
  std::wstring sid;   // the user's SID as text ("S-1-5-21-...")
  DWORD session = 0;  // the Terminal Services session
};

// This process's user and session; none when its token cannot be read.
std::optional<InstanceIdentity> current_instance_identity();

// The user and session of another process; none when it cannot be opened or
// its token cannot be read (another user's process, for a plain user).
std::optional<InstanceIdentity> process_identity(DWORD process_id);

// "<name>-<SID>-<session>": the mutex's name in the session's namespace
// (Local\) and the pipe's under \\.\pipe\.
std::wstring instance_object_name(const std::string& name, const InstanceIdentity& identity);
std::wstring instance_pipe_path(const std::string& name, const InstanceIdentity& identity);

// Sends `request` to the copy that holds `name` for this user in this
// session once `accept` has approved the process that serves the pipe (given
// its id, or 0 where the system does not tell it). False when no copy holds
// the claim, when it cannot be reached within SHOW_REQUEST_WAIT, or when
// `accept` refused.
bool request_instance(const std::string& name, instance::Request request, const std::function<bool(DWORD)>& accept);

}  // namespace marrowfen::windows
