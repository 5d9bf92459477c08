// ServiceState: the lifecycle state of a session-scoped service run by the shell_service tool;
// live runtime state only, never persisted to history.
#pragma once

#include <cstdint>
#include <variant>

#include "base/record/decl.hpp"

namespace ow::core {

struct ServiceState {
  struct Running {
    friend bool operator==(const Running&, const Running&) = default;
  };
  struct Restarting {
    std::uint8_t attempt = 1;   // 1-indexed
    std::uint8_t max = 0;       // the restart limit
    friend bool operator==(const Restarting&, const Restarting&) = default;
  };
  struct Stopped {
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  struct Failed {
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Running, Restarting, Stopped, Failed> v;
  friend bool operator==(const ServiceState&, const ServiceState&) = default;
};
OW_RL_DECLARE(ServiceState);

}  // namespace ow::core
