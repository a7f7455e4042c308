#pragma once
// The UDP layer's test hook for one test: records every bind, send and receive
// time-out that any socket of the process asks for, and makes chosen binds fail
// as a bind to an address of no interface does, on every system (Wine lets a
// socket bind such an address, so the failure cannot be had from the system
// there). Installed for the object's lifetime; create it before the sockets it
// is to see are in use and let it go after they are.

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/udp/udp_socket.h"

namespace marrowfen::testing {

class UdpHook {
 public:
  UdpHook() {
    udp::set_test_hook([this](const udp::OperationCall& call) -> std::error_code {
      std::lock_guard lock(_mutex);
      _calls.push_back(call);
      if (call.operation == udp::Operation::Bind && _unbindable.count(call.address)) {
        return udp::address_not_available_error();
      }
      return {};
    });
  }
  ~UdpHook() { udp::set_test_hook(nullptr); }
  UdpHook(const UdpHook&) = delete;
  UdpHook& operator=(const UdpHook&) = delete;

  // Binds to `address` fail from now on ("Cannot assign requested address").
  void fail_binds_to(std::string address) {
    std::lock_guard lock(_mutex);
    _unbindable.insert(std::move(address));
  }

  std::vector<udp::OperationCall> calls() const {
    std::lock_guard lock(_mutex);
    return _calls;
  }
  std::vector<udp::OperationCall> calls_of(udp::Operation operation) const {
    std::vector<udp::OperationCall> found;
    for (auto& call : calls()) {
      if (call.operation == operation) found.push_back(call);
    }
    return found;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<udp::OperationCall> _calls;
  std::set<std::string> _unbindable;
};

}  // namespace marrowfen::testing
