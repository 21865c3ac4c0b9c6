#pragma once
// The plant's view of what a client left open on a PLC: the OPC UA test peer (opcua_server.js)
// answers `sessions` and `subscriptions` on its stdin with what it holds. Works with any peer
// object that has command(line) returning the answer line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace edge_test {

// Waits until the PLC holds `n` sessions (`at_most`: no more than `n`), and for n = 0 no
// subscription either (one whose session was closed without deleting it would live on, and
// keep sampling, until its lifetime ends). The deadline only guards against a hang: a closed
// session goes a moment after its CloseSession answer. The counts seen last are printed for the
// scenario's record.
template <class Peer>
testing::AssertionResult plc_holds_sessions(Peer& plc, int n, const std::string& which = {},
                                            bool at_most = false,
                                            std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const bool none = n == 0 && !at_most;
  std::string answer, subscriptions;
  int held = -1;
  auto done = [&] {
    return (held == n || (at_most && held >= 0 && held < n)) &&
           (!none || subscriptions == "OK subscriptions 0");
  };
  for (;;) {
    answer = plc.command("sessions");
    held = answer.starts_with("OK sessions ") ? std::stoi(answer.substr(12)) : -1;
    if (none) subscriptions = plc.command("subscriptions");
    if (done() || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (none) answer += ", " + subscriptions;
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  std::cout << "[ sessions ] " << (test ? test->name() : "") << (which.empty() ? "" : " (" + which + ")")
            << ": " << answer << "\n";
  if (done()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the PLC answers \"" << answer << "\", not "
                                     << (at_most ? "at most " : "") << n
                                     << (none ? " sessions and no subscription" : "");
}

}  // namespace edge_test
