#pragma once
// A private network for tests that run the real discovery, whose broadcasts to
// 255.255.255.255 must reach only what the test itself started: two network
// namespaces joined by a veth pair, each with its loopback up, an address on
// its end of the pair and its default route over it. Root only.
//
//   MARROWFEN_REQUIRE_NETNS();   // skips the test unless root with `ip netns`
//                                 // (fails it instead when MARROWFEN_REQUIRE_NAMESPACES=1, as in CI)
//   testing::NetnsPair network({.prefix = "mfdisc", .subnet = "10.231.0", .veth_a = "mfda", .veth_b = "mfdb"});
//   ... "ip netns exec " + network.a + " ..." ... network.b_ip ...
//
// Everything still running inside the namespaces is killed and both are deleted
// when the object goes, also after a failed check; namespaces with the same
// prefix left behind by a crashed run are removed when the next one starts.
// The commands are those of the scripts' library, scripts/lib/netns.sh.

#include <gtest/gtest.h>

#include <string>

#include "support/requirement.h"

namespace marrowfen::testing {

struct NetnsPairOptions {
  // The namespaces are "<prefix>-a-<pid>" and "<prefix>-b-<pid>".
  std::string prefix;
  // The first three octets of a /24: side A gets <subnet>.1, side B <subnet>.2.
  std::string subnet;
  // The ends of the veth pair, in A and in B; the process id is appended, so
  // keep them short (an interface name has at most 15 characters).
  std::string veth_a;
  std::string veth_b;
};

class NetnsPair {
 public:
  // Throws std::runtime_error naming the step that failed (after undoing the rest).
  explicit NetnsPair(const NetnsPairOptions& options);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // Kills whatever runs inside and deletes both namespaces; safe to repeat.
  void remove();
  // Deletes namespaces "<prefix>-a-<pid>" / "<prefix>-b-<pid>" whose process is gone.
  static void remove_leftovers(const std::string& prefix);

  std::string a, b;        // namespace names
  std::string a_ip, b_ip;  // their addresses on the veth pair
};

// Why namespace tests cannot run here (not root, no `ip netns`, or no right to make
// a network namespace), or empty when they can.
std::string netns_unavailable_reason();
// Whether MARROWFEN_REQUIRE_NAMESPACES=1 is set: a test that needs namespaces then
// fails instead of being skipped (the suite's own test command sets it).
bool netns_required();

}  // namespace marrowfen::testing

// At the start of a test (or SetUp) that needs its own network namespaces: skips it
// with the reason when this process cannot create them, or fails it when
// MARROWFEN_REQUIRE_NAMESPACES=1. A test executable using it gets the ctest label
// `netns` (see cmake/MarrowfenLibrary.cmake), so `ctest -L netns` runs them alone.
#define MARROWFEN_REQUIRE_NETNS()                                                                      \
  MARROWFEN_REQUIRE_OR_SKIP(::marrowfen::testing::netns_unavailable_reason(), ::marrowfen::testing::netns_required(), \
                            "MARROWFEN_REQUIRE_NAMESPACES=1 but this test cannot run: ", "")
