#pragma once
// Running one test against KWallet: the test runs again, alone, inside
// scripts/with-kwallet.sh (a kwalletd5 of its own on a private bus, whose
// default collection reports itself locked, as after every start), and its
// result there is this test's result.
//
//   TEST_F(Suite, Case) {
//     if (!testing::inside_private_kwallet()) return testing::run_in_private_kwallet();
//     ... the test itself, against kwalletd5; MARROWFEN_VAULT_RESTART restarts it ...
//   }
//
// Skipped when kwalletd5 is not installed, or failed instead when
// MARROWFEN_REQUIRE_KWALLET=1 (the KWallet leg of the test command).

#include <string>

namespace marrowfen::testing {

bool inside_private_kwallet();
// `password` is the wallet's (empty: kwalletd5 unlocks it without a dialog).
void run_in_private_kwallet(const std::string& password = "");
// Whether MARROWFEN_REQUIRE_KWALLET=1 is set.
bool kwallet_required();

}  // namespace marrowfen::testing
