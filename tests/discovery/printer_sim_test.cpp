// The printer simulator as a black box on loopback: its discovery answers, its
// print service, and its errors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/udp/udp_socket.h"
#include "support/child_process.h"
#include "support/reused_connection.h"
#include "support/test_support.h"

namespace marrowfen::testing {
namespace {

using ::testing::HasSubstr;

struct Simulator {
  Simulator(std::vector<std::string> options, const TempDir& dir) : child(args(std::move(options), dir), dir / "sim.log") {
    std::string out = child.wait_for("http listening on ");
    std::smatch m;
    if (std::regex_search(out, m, std::regex("udp listening on 127\\.0\\.0\\.1:(\\d+)\\n"))) udp_port = std::stoi(m[1]);
    if (std::regex_search(out, m, std::regex("http listening on 127\\.0\\.0\\.1:(\\d+)\\n"))) http_port = std::stoi(m[1]);
  }
  static std::vector<std::string> args(std::vector<std::string> options, const TempDir& dir) {
    std::vector<std::string> all = {PRINTER_SIM_PATH, "--bind", "127.0.0.1", "--udp-port", "0", "--http-port", "0",
                                    "--output", (dir / "printed").string()};
    all.insert(all.end(), options.begin(), options.end());
    return all;
  }
  ChildProcess child;
  int udp_port = 0;
  int http_port = 0;
};

// Sends a request of the given type and returns the answer datagram, or "" when
// none comes.
std::string ask(int sim_port, const std::string& type) {
  udp::UdpSocket socket;
  socket.bind("127.0.0.1", 0);
  socket.set_receive_timeout(1.0);
  socket.send_to(R"({"type": ")" + type + R"(", "service": "x", "response_port": )" +
                     std::to_string(socket.local_port()) + "}",
                 "127.0.0.1", sim_port);
  auto answer = socket.receive();
  return answer ? answer->data : "";
}

struct AnswerCase {
  const char* label;
  std::vector<std::string> options;
  std::string request_type;
  // The answer with the HTTP port written as PORT; "" for no answer.
  std::string answer;
};

std::ostream& operator<<(std::ostream& out, const AnswerCase& c) { return out << c.label; }

class SimulatorAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(SimulatorAnswers, AnswerTheRequesterAtItsResponsePort) {
  const AnswerCase& c = GetParam();
  TempDir dir;
  Simulator sim(c.options, dir);
  ASSERT_GT(sim.udp_port, 0) << sim.child.out();
  std::string expected = std::regex_replace(c.answer, std::regex("PORT"), std::to_string(sim.http_port));
  EXPECT_EQ(ask(sim.udp_port, c.request_type), expected) << sim.child.out();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatorAnswers,
    ::testing::Values(
        AnswerCase{"flat", {"--name", "Desk", "--page-size", "A6", "--hostname", "h"},
                   "marrowfen_printer_discovery_request_v1",
                   R"({"type":"marrowfen_printer_discovery_response_v1","hostname":"h","port":PORT,"printer_name":"Desk","default_page_size":"A6"})"},
        AnswerCase{"printers array for legacy request",
                   {"--name", "A", "--name", "B", "--no-hostname", "--scheme", "https", "--advertise-ip", "10.9.9.9",
                    "--advertise-port", "9100", "--port-as-text", "--legacy-answer"},
                   "vesk_printer_discovery_request_v1",
                   R"({"type":"vesk_printer_discovery_response_v1","ip":"10.9.9.9","port":"9100","scheme":"https","printers":[{"printer_name":"A"},{"printer_name":"B"}]})"},
        AnswerCase{"no port member", {"--no-hostname", "--no-port"}, "marrowfen_printer_discovery_request_v1",
                   R"({"type":"marrowfen_printer_discovery_response_v1","printer_name":"Simulated Printer"})"},
        AnswerCase{"dialect not answered", {"--answer-dialect", "current"}, "vesk_printer_discovery_request_v1", ""},
        AnswerCase{"not a request", {}, "marrowfen_printer_discovery_response_v1", ""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(SimulatorAnswersLate, AnswerComesTheGivenTimeAfterTheRequest) {
  TempDir dir;
  Simulator sim({"--answer-delay", "0.3"}, dir);
  ASSERT_GT(sim.udp_port, 0) << sim.child.out();
  const auto start = std::chrono::steady_clock::now();
  std::string answer = ask(sim.udp_port, "marrowfen_printer_discovery_request_v1");
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_THAT(answer, HasSubstr("marrowfen_printer_discovery_response_v1")) << sim.child.out();
  EXPECT_GE(waited, 0.3);
}

TEST(SimulatorPrinting, SavesEachJobWithItsQueryAndAnswersAsConfigured) {
  TempDir dir;
  Simulator sim({"--status", "503", "--body", "paper jam", "--delay", "0.2"}, dir);
  ASSERT_GT(sim.http_port, 0) << sim.child.out();
  httplib::Client client("127.0.0.1", sim.http_port);
  client.set_url_encode(false);  // send the query as written, "+" for a space as the agent does
  httplib::MultipartFormDataItems items = {{"file", "%PDF-1.4 fake", "../Label 1.pdf", "application/pdf"}};
  auto result = client.Post("/print?copies=2&page_range=1-3&printer_name=Desk+%C3%89", items);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 503);
  EXPECT_EQ(result->body, "paper jam");
  std::string out = sim.child.wait_for("answered print request");
  EXPECT_THAT(out, HasSubstr("stalling"));

  const auto pdf = dir / "printed" / "job-0001-Label_1.pdf";
  EXPECT_THAT(out, HasSubstr("printed job ../Label 1.pdf copies=\"2\" page_range=\"1-3\" printer_name=\"Desk \xc3\x89\" -> " +
                             pdf.string() + "\n"));
  EXPECT_EQ(read_file(pdf), "%PDF-1.4 fake");
  Json sidecar = json::loads(read_file(pdf.string() + ".json"));
  EXPECT_EQ(sidecar, Json::parse(R"({"file_name": "../Label 1.pdf", "content_type": "application/pdf", "size": 13,
                                     "copies": "2", "page_range": "1-3", "printer_name": "Desk \u00c9"})"));

  auto without_file = client.Post("/print", "x", "text/plain");
  ASSERT_TRUE(without_file);
  EXPECT_EQ(without_file->status, 400);
}

// File names and request types come from the network: they reach the terminal
// escaped (a line end in a request type too).
TEST(SimulatorPrinting, WritesOutsideTextEscaped) {
  TempDir dir;
  Simulator sim({}, dir);
  ASSERT_GT(sim.http_port, 0) << sim.child.out();
  httplib::Client client("127.0.0.1", sim.http_port);
  httplib::MultipartFormDataItems items = {
      {"file", "%PDF-1.4 fake", "a\x1b]0;owned\x07\xc2\x9b" "2J.pdf", "application/pdf"}};
  ASSERT_TRUE(client.Post("/print", items));
  udp::UdpSocket socket;
  socket.send_to("{\"type\": \"\\u001b[2J\\nx\"}", "127.0.0.1", sim.udp_port);
  std::string out = sim.child.wait_for("type \\x1b[2J\\nx");
  EXPECT_THAT(out, HasSubstr("printed job a\\x1b]0;owned\\x07\\u009b2J.pdf copies=null"));
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
}

TEST(SimulatorPrinting, AnswersAReusedConnectionWithoutDelay) {
  TempDir dir;
  Simulator sim({}, dir);
  ASSERT_GT(sim.http_port, 0) << sim.child.out();
  httplib::MultipartFormDataItems items = {{"file", "%PDF-1.4 fake", "label.pdf", "application/pdf"}};
  auto times = reused_connection_times("127.0.0.1", sim.http_port, 9,
                                       [&](httplib::Client& c) { return c.Post("/print?copies=1", items); });
  EXPECT_LT(median(times), NO_STALL_BOUND) << ::testing::PrintToString(times);
}

TEST(SimulatorErrors, PortInUseAndBadOptionsEndWithAClearMessage) {
  TempDir dir;
  udp::UdpSocket holder;
  holder.bind("127.0.0.1", 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{PRINTER_SIM_PATH, "--bind", "127.0.0.1", "--udp-port", std::to_string(holder.local_port()), "--output",
             (dir / "p").string()},
            3, "cannot listen for discovery on UDP 127.0.0.1:" + std::to_string(holder.local_port()) +
                   ": Address already in use"},
           {{PRINTER_SIM_PATH, "--udp-port", "x"}, 2, "--udp-port needs a port number"},
           {{PRINTER_SIM_PATH, "--frobnicate"}, 2, "unknown option '--frobnicate'"},
           {{PRINTER_SIM_PATH, "--help"}, 0, "usage: marrowfen-printer-sim"},
       }) {
    SCOPED_TRACE(c.args[1]);
    ChildProcess child(c.args, dir / "out.log");
    EXPECT_EQ(child.wait(60), c.status);
    EXPECT_THAT(child.out(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace marrowfen::testing
