// The error a turn ends with, shown to the developer by its display text.
#pragma once

#include <string>
#include <variant>

namespace ow::daemon::agent_loop {

struct TurnError {
  // "provider error: {text}"; persistence failures of the turn's own writes are of this kind.
  struct Provider {
    std::string text;
  };
  struct EventDispatchFailed {};
  struct DaemonShutdown {};
  // "harness exhausted: {reason}"
  struct HarnessExhausted {
    std::string reason;
  };
  std::variant<Provider, EventDispatchFailed, DaemonShutdown, HarnessExhausted> value;

  static TurnError provider(std::string text) { return {Provider{std::move(text)}}; }
  static TurnError event_dispatch_failed() { return {EventDispatchFailed{}}; }

  std::string display() const {
    if (const auto* p = std::get_if<Provider>(&value)) return "provider error: " + p->text;
    if (std::holds_alternative<EventDispatchFailed>(value)) return "event dispatch failed";
    if (std::holds_alternative<DaemonShutdown>(value)) return "daemon shutdown interrupted turn";
    return "harness exhausted: " + std::get<HarnessExhausted>(value).reason;
  }
  bool operator==(const TurnError& other) const { return display() == other.display(); }
};

}  // namespace ow::daemon::agent_loop
