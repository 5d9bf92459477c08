// What ending a Copilot session reports, and the two lists through which the teardowns of
// dropped sessions reach the stop of their client: the teardowns still running, and the
// failures not yet reported (at most 64 kept, the rest only counted).
#pragma once

#include "copilot/boundary.hpp"
#include "rt/watch.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ow::copilot {

struct TeardownReport {
  AttemptRecord attempt;
  std::optional<std::string> abort;
  std::optional<std::string> disconnect;
  std::optional<std::string> delete_session;

  // Nothing when every step succeeded; else "abort: {}; disconnect: {}; delete_session: {}"
  // with the failed parts only. The attempt record does not count.
  std::optional<std::string> ensure_clean() const;
  friend bool operator==(const TeardownReport&, const TeardownReport&) = default;
};

using TeardownWatch = rt::watch::Receiver<std::optional<TeardownReport>>;

struct PendingTeardown {
  std::uint64_t session_serial = 0;
  TeardownWatch report;
};

struct TeardownFailures {
  static constexpr std::size_t kKept = 64;
  std::vector<std::string> messages;
  std::uint64_t not_recorded = 0;

  void add(std::string message);
  // The kept texts, then "N further dropped-session teardown failure(s) was/were not recorded"
  // when more failed; leaves the record empty.
  std::vector<std::string> take();
};

// The report once published; a watch closed without one fails all three steps with
// "teardown watch closed before completion".
rt::Task<TeardownReport> await_teardown(TeardownWatch report);

}  // namespace ow::copilot
