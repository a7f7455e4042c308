#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "platform/single_instance/single_instance.h"
#include "platform/windows/handle.h"
#include "platform/windows/instance_identity.h"
#include "platform/windows/utf16.h"

namespace marrowfen {

namespace windows {

namespace {

std::optional<InstanceIdentity> token_identity(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  auto buffer = std::make_unique<unsigned char[]>(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.get(), size, &size)) return std::nullopt;
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text)) return std::nullopt;
  InstanceIdentity identity;
  identity.sid = text;
  ::LocalFree(text);
  // The token's own session, read the same way for this process and another.
  DWORD session = 0;
  if (!::GetTokenInformation(token.get(), TokenSessionId, &session, sizeof(session), &size)) return std::nullopt;
  identity.session = session;
  return identity;
}

}  // namespace

std::optional<InstanceIdentity> current_instance_identity() { return token_identity(::GetCurrentProcess()); }

std::optional<InstanceIdentity> process_identity(DWORD process_id) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
  if (!process.valid()) return std::nullopt;
  return token_identity(process.get());
}

std::wstring instance_object_name(const std::string& name, const InstanceIdentity& identity) {
  return widen(name) + L"-" + identity.sid + L"-" + std::to_wstring(identity.session);
}

std::wstring instance_pipe_path(const std::string& name, const InstanceIdentity& identity) {
  return L"\\\\.\\pipe\\" + instance_object_name(name, identity);
}

}  // namespace windows

namespace instance {

namespace {

using windows::Handle;
using windows::InstanceIdentity;

constexpr std::size_t MAX_REQUEST_BYTES = 16;

// A security descriptor whose DACL gives this user, and nobody else, full
// access, with nothing inherited.
class OwnerOnly {
 public:
  explicit OwnerOnly(const std::wstring& sid) {
    const std::wstring sddl = L"D:P(A;;GA;;;" + sid + L")";
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &_descriptor,
                                                               nullptr)) {
      _attributes.nLength = sizeof(_attributes);
      _attributes.lpSecurityDescriptor = _descriptor;
      _attributes.bInheritHandle = FALSE;
    }
  }
  ~OwnerOnly() {
    if (_descriptor) ::LocalFree(_descriptor);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  // None when the descriptor could not be made: nothing is then created.
  SECURITY_ATTRIBUTES* attributes() { return _descriptor ? &_attributes : nullptr; }

 private:
  PSECURITY_DESCRIPTOR _descriptor = nullptr;
  SECURITY_ATTRIBUTES _attributes{};
};

// The right to come to the front goes to the pipe's server, and only when it
// is a process of this user in this session.
void allow_foreground_for_server(HANDLE pipe, const InstanceIdentity& me) {
  ULONG server = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &server) || server == 0 || server == ::GetCurrentProcessId()) return;
  const auto identity = windows::process_identity(server);
  if (!identity || identity->sid != me.sid || identity->session != me.session) return;
  ::AllowSetForegroundWindow(server);
}

bool send_request(const std::wstring& pipe_path, Request request, const InstanceIdentity& me,
                  const std::function<bool(DWORD)>& accept = nullptr) {
  const std::string_view text = request_text(request);
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(SHOW_REQUEST_WAIT * 1000);
  for (;;) {
    // Identification only: the first copy may learn who asks, never act as them.
    Handle pipe(::CreateFileW(pipe_path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.valid()) {
      if (accept) {
        ULONG server = 0;
        if (!::GetNamedPipeServerProcessId(pipe.get(), &server)) server = 0;
        if (!accept(server)) return false;
      }
      if (request == Request::show) allow_foreground_for_server(pipe.get(), me);
      DWORD written = 0;
      return ::WriteFile(pipe.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0 &&
             written == text.size();
    }
    const DWORD error = ::GetLastError();
    if (::GetTickCount64() >= deadline) return false;
    if (error == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(pipe_path.c_str(), 100);
    } else {
      ::Sleep(50);
    }
  }
}

enum class IoEnd { completed, failed, stopped, timed_out };

}  // namespace

struct SingleInstance::Impl {
  HANDLE mutex = nullptr;
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;  // set by the claim's destructor
  HANDLE io_event = nullptr;
  std::function<void(Request)> on_request;
  std::thread listener;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    for (HANDLE handle : {mutex, pipe, stop, io_event}) {
      if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
  }

  // Waits for the overlapped operation `io` on the pipe until it ends, the
  // stop is set or `ms` pass; a cut-short operation is cancelled and has
  // ended before this returns, so `io` may go.
  IoEnd wait(OVERLAPPED& io, DWORD ms, DWORD& bytes) {
    HANDLE events[2] = {io.hEvent, stop};
    const DWORD woken = ::WaitForMultipleObjects(2, events, FALSE, ms);
    if (woken == WAIT_OBJECT_0) {
      return ::GetOverlappedResult(pipe, &io, &bytes, FALSE) ? IoEnd::completed : IoEnd::failed;
    }
    ::CancelIoEx(pipe, &io);
    ::GetOverlappedResult(pipe, &io, &bytes, TRUE);
    return woken == WAIT_TIMEOUT ? IoEnd::timed_out : IoEnd::stopped;
  }

  bool stopping() const { return ::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0; }

  // The connected client's one line, read until its line end, its close, a
  // full buffer or REQUEST_READ_WAIT; none for anything but a request.
  std::optional<Request> read_request() {
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(REQUEST_READ_WAIT * 1000);
    std::string text;
    char buffer[MAX_REQUEST_BYTES];
    while (text.size() < MAX_REQUEST_BYTES && (text.empty() || text.back() != '\n')) {
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) return std::nullopt;
      OVERLAPPED io{};
      io.hEvent = io_event;
      ::ResetEvent(io.hEvent);
      const DWORD wanted = static_cast<DWORD>(MAX_REQUEST_BYTES - text.size());
      if (!::ReadFile(pipe, buffer, wanted, nullptr, &io) && ::GetLastError() != ERROR_IO_PENDING) {
        return std::nullopt;  // the client has gone
      }
      DWORD got = 0;
      if (wait(io, static_cast<DWORD>(deadline - now), got) != IoEnd::completed || got == 0) return std::nullopt;
      text.append(buffer, got);
    }
    return parse_request(text);
  }

  // Serves one client at a time on the one pipe instance, which stays this
  // copy's until the stop: a client is disconnected and the same instance
  // waits for the next.
  void listen() {
    for (;;) {
      OVERLAPPED io{};
      io.hEvent = io_event;
      ::ResetEvent(io.hEvent);
      bool connected = ::ConnectNamedPipe(pipe, &io) != 0;
      if (!connected) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
          // A client came before the wait began (and may have gone again,
          // leaving what it wrote to be read).
          connected = true;
        } else if (error == ERROR_IO_PENDING) {
          DWORD unused = 0;
          const IoEnd end = wait(io, INFINITE, unused);
          if (end == IoEnd::stopped) return;
          connected = end == IoEnd::completed;
        } else {
          return;
        }
      }
      const std::optional<Request> request = connected ? read_request() : std::nullopt;
      ::DisconnectNamedPipe(pipe);
      if (stopping()) return;
      if (request && on_request) on_request(*request);
    }
  }
};

SingleInstance::SingleInstance(std::shared_ptr<Impl> impl) : _impl(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  if (_impl->listener.joinable()) {
    ::SetEvent(_impl->stop);
    _impl->listener.join();
  }
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& name,
                                                      std::function<void(Request)> on_request) {
  auto impl = std::make_shared<Impl>();
  const auto me = windows::current_instance_identity();
  if (!me) return std::make_unique<SingleInstance>(impl);
  OwnerOnly security(me->sid);
  if (!security.attributes()) return std::make_unique<SingleInstance>(impl);
  const std::wstring object = windows::instance_object_name(name, *me);
  // Fails with ERROR_ACCESS_DENIED when another user made a mutex of this name.
  impl->mutex = ::CreateMutexW(security.attributes(), FALSE, (L"Local\\" + object).c_str());
  if (impl->mutex == nullptr) return std::make_unique<SingleInstance>(impl);
  const std::wstring pipe_path = windows::instance_pipe_path(name, *me);
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    send_request(pipe_path, Request::show, *me);
    return nullptr;
  }
  // The first instance of the name, or none: a pipe that another process
  // made first is never joined (its owner would hear the requests).
  impl->pipe = ::CreateNamedPipeW(
      pipe_path.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64, 0,
      security.attributes());
  impl->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl->io_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl->pipe == INVALID_HANDLE_VALUE || impl->stop == nullptr || impl->io_event == nullptr) {
    return std::make_unique<SingleInstance>(impl);
  }
  impl->on_request = std::move(on_request);
  impl->listener = std::thread([impl] { impl->listen(); });
  return std::make_unique<SingleInstance>(impl);
}

bool SingleInstance::request_quit(const std::string& name) {
  return windows::request_instance(name, Request::quit, nullptr);
}

}  // namespace instance

bool windows::request_instance(const std::string& name, instance::Request request,
                               const std::function<bool(DWORD)>& accept) {
  const auto me = current_instance_identity();
  if (!me) return false;
  Handle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, (L"Local\\" + instance_object_name(name, *me)).c_str()));
  if (!mutex.valid()) return false;
  return instance::send_request(instance_pipe_path(name, *me), request, *me, accept);
}

}  // namespace marrowfen
