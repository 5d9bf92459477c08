// What a tool asks before writing files outside the per-call permission check, and the answer:
// one decision per resolved path, under the permission monitor revision it was made at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ow::core {

struct WriteAuthorizationRequest {
  std::string identity;             // who writes, shown to the developer and the classifier
  std::vector<std::string> paths;   // absolute or relative to the project directory
  friend bool operator==(const WriteAuthorizationRequest&, const WriteAuthorizationRequest&) = default;
};

struct WritePathDecision {
  std::string path;                   // resolved
  std::optional<std::string> reason;  // absent for paths allowed without asking
  bool allowed = false;
  friend bool operator==(const WritePathDecision&, const WritePathDecision&) = default;
};

struct WriteAuthorizationOutcome {
  std::vector<WritePathDecision> decisions;
  std::uint64_t monitor_revision = 0;
  friend bool operator==(const WriteAuthorizationOutcome&, const WriteAuthorizationOutcome&) = default;
};

}  // namespace ow::core
