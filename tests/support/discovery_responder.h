#pragma once
// A printer service on loopback for tests: answers each discovery request that
// reaches its UDP port on 127.0.0.1 with one datagram, sent to the requester's
// address at the request's `response_port`, from its own thread until scope end.
//
//   DiscoveryResponder printers(R"({"type": "marrowfen_printer_discovery_response_v1", ...})");
//   DiscoveryNetwork network = printers.network();   // or aim discovery at printers.port()

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "discovery/discovery_protocol.h"
#include "discovery/printer_discovery.h"
#include "platform/json/json.h"
#include "platform/udp/udp_socket.h"

namespace marrowfen::testing {

class DiscoveryResponder {
 public:
  // Which requests get an answer: every datagram naming a `response_port`
  // (both dialects, as the agent sends them), or only the current dialect's.
  enum class Answers { Every, CurrentOnly };

  // `answer` is the datagram to send, or an empty text for silence.
  explicit DiscoveryResponder(std::string answer = {}, Answers answers = Answers::Every)
      : _state(std::make_shared<State>()) {
    _state->answer = std::move(answer);
    _state->answers = answers;
    _state->socket.bind("127.0.0.1", 0);
    _state->socket.set_receive_timeout(0.05);
    _port = _state->socket.local_port();
    _thread = std::thread([state = _state] { state->serve(); });
  }
  ~DiscoveryResponder() {
    _state->stop = true;
    _thread.join();
  }
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  void set_answer(std::string answer) {
    std::lock_guard lock(_state->mutex);
    _state->answer = std::move(answer);
  }
  int port() const { return _port; }

  // Discovery settings that send requests here and listen on loopback.
  discovery::DiscoveryNetwork network() const {
    discovery::DiscoveryNetwork network;
    network.broadcast_address = "127.0.0.1";
    network.discovery_port = _port;
    network.probe_port = 0;
    network.listen_address = "127.0.0.1";
    network.broadcast_period = 0.05;
    // The listener notices a stop within this, so each run ends in milliseconds.
    network.receive_timeout = 0.05;
    return network;
  }

 private:
  struct State {
    udp::UdpSocket socket;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::string answer;
    Answers answers = Answers::Every;

    void serve() {
      while (!stop) {
        std::optional<udp::Datagram> request;
        try {
          request = socket.receive();
        } catch (const std::system_error&) {
        }
        if (!request) continue;
        std::string reply;
        {
          std::lock_guard lock(mutex);
          reply = answer;
        }
        if (reply.empty()) continue;
        const Json fields = Json::parse(request->data, nullptr, false);
        if (!fields.is_object()) continue;
        if (answers == Answers::CurrentOnly && fields.value("type", "") != discovery::REQUEST_TYPE) continue;
        try {
          socket.send_to(reply, request->source_address, fields.at("response_port").get<int>());
        } catch (...) {
        }
      }
    }
  };
  std::shared_ptr<State> _state;
  int _port = 0;
  std::thread _thread;
};

}  // namespace marrowfen::testing
