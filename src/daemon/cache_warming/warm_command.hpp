// What turn runners and the rest of the daemon tell the prompt-cache warming supervisor: the
// conversation a record belongs to, the commands, the never-blocking handle that carries them,
// the published warming settings, and the slots of the application state that hold the last two.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "config/daemon.hpp"
#include "config/model.hpp"
#include "rt/clock.hpp"
#include "rt/mpsc.hpp"

namespace ow::config {
struct EffectiveConfig;
}
namespace ow::providers {
struct TurnRequest;
class Provider;
}  // namespace ow::providers

namespace ow::daemon::cache_warming {

// The main conversation, or one sub-agent's by its job handle. Main sorts first; sub-agents
// sort by the bytes of their handle.
class WarmScope {
 public:
  static WarmScope main() { return WarmScope(); }
  static WarmScope subagent(std::string handle) { return WarmScope(std::make_shared<const std::string>(std::move(handle))); }
  bool is_main() const { return handle_ == nullptr; }
  // Null for Main.
  const std::string* handle() const { return handle_.get(); }
  // `Main`, or `Subagent("handle")`: the form of the `scope` log fields.
  std::string debug() const;

  friend bool operator==(const WarmScope& a, const WarmScope& b) { return (a <=> b) == 0; }
  friend std::strong_ordering operator<=>(const WarmScope& a, const WarmScope& b);

 private:
  WarmScope() = default;
  explicit WarmScope(std::shared_ptr<const std::string> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<const std::string> handle_;
};

using IntervalMap = std::map<std::string, config::CacheWarmingInterval, std::less<>>;

namespace warm_command {
// A successful eligible attempt's request, to replay; `interval` is always enabled.
struct Capture {
  config::CacheWarmingInterval interval;
  rt::Instant attempt_started_at;
  std::shared_ptr<const providers::TurnRequest> request;
  std::shared_ptr<providers::Provider> provider;
  WarmScope scope;
};
struct AttemptStarted {
  WarmScope scope;
};
struct AttemptEnded {
  WarmScope scope;
};
struct RegisterSubagent {
  WarmScope scope;
};
struct UnregisterSubagent {
  WarmScope scope;
};
// The conversation's cached prefix is no longer the one captured.
struct Forget {
  WarmScope scope;
};
struct ConfigChanged {
  std::shared_ptr<const IntervalMap> intervals;
  std::uint32_t max_refreshes = 3;
  std::uint32_t max_refreshes_subagent = 1;
  bool refresh_limit_enabled = true;
  config::CacheWarmingPolicy policy = config::CacheWarmingPolicy::when_waiting;
};
struct JobsChanged {};
struct Shutdown {};
}  // namespace warm_command

struct WarmCommand {
  using Capture = warm_command::Capture;
  using AttemptStarted = warm_command::AttemptStarted;
  using AttemptEnded = warm_command::AttemptEnded;
  using RegisterSubagent = warm_command::RegisterSubagent;
  using UnregisterSubagent = warm_command::UnregisterSubagent;
  using Forget = warm_command::Forget;
  using ConfigChanged = warm_command::ConfigChanged;
  using JobsChanged = warm_command::JobsChanged;
  using Shutdown = warm_command::Shutdown;
  std::variant<Capture, AttemptStarted, AttemptEnded, RegisterSubagent, UnregisterSubagent, Forget, ConfigChanged,
               JobsChanged, Shutdown>
      v;
};

// The sending side of the supervisor's command channel. Clones share the channel and the slot
// that holds its receiver until a supervisor takes it.
class WarmSupervisorHandle {
 public:
  // A live channel whose receiver waits for the supervisor.
  static WarmSupervisorHandle create();
  // A handle whose receiver is already gone: everything sent to it is dropped.
  static WarmSupervisorHandle disabled();

  // Never waits and never fails: without a supervisor the command is dropped.
  void send(WarmCommand command) const;
  // The receiver, once; nothing when a supervisor already took it.
  std::optional<rt::mpsc::Receiver<WarmCommand>> take_receiver() const;
  // The receiver is gone: the supervisor ended, or never could start.
  bool is_closed() const { return sender_.is_closed(); }
  // Ready once the receiver is gone.
  auto on_closed() const { return sender_.on_closed(); }

 private:
  struct ReceiverSlot {
    std::mutex mutex;
    std::optional<rt::mpsc::Receiver<WarmCommand>> receiver;
  };
  WarmSupervisorHandle(rt::mpsc::UnboundedSender<WarmCommand> sender, std::shared_ptr<ReceiverSlot> slot)
      : sender_(std::move(sender)), slot_(std::move(slot)) {}
  rt::mpsc::UnboundedSender<WarmCommand> sender_;
  std::shared_ptr<ReceiverSlot> slot_;
};

// The warming settings in force, replaced whole on start-up and reload.
struct CacheWarmingRuntimeConfig {
  std::shared_ptr<const IntervalMap> intervals = std::make_shared<const IntervalMap>();
  // Instances whose protocol can warm: openai_responses, codex_responses and test.
  std::shared_ptr<const std::set<std::string, std::less<>>> warm_capable_providers =
      std::make_shared<const std::set<std::string, std::less<>>>();
  std::uint32_t max_refreshes = 3;
  std::uint32_t max_refreshes_subagent = 1;
  bool refresh_limit_enabled = true;
  config::CacheWarmingPolicy policy = config::CacheWarmingPolicy::never;

  // The limits come from the daemon block, or are 3, 1 and on without one.
  static CacheWarmingRuntimeConfig from_parts(config::CacheWarmingPolicy policy, IntervalMap intervals,
                                              const config::EffectiveConfig& effective);
  // From the effective configuration alone: its daemon block's policy (`when_waiting` without
  // one) and its per-model intervals.
  static CacheWarmingRuntimeConfig from_effective(const config::EffectiveConfig& effective);
  // Policy `never`, nothing warmable.
  static CacheWarmingRuntimeConfig inert() { return {}; }

  // The enabled interval of an attempt to `model` (registry name) through `provider`
  // (instance name), or nothing when that attempt may not be warmed.
  std::optional<config::CacheWarmingInterval> eligibility(std::string_view model, std::string_view provider) const;
  // The command that hands these settings to the supervisor.
  WarmCommand config_changed() const;
};

// The application state's two warming slots: the daemon's handle (disabled until start-up
// installs a live one) and the published settings (inert until then). Reads copy under a
// short lock.
class WarmingSlots {
 public:
  WarmSupervisorHandle handle() const;
  void install(WarmSupervisorHandle handle);
  std::shared_ptr<const CacheWarmingRuntimeConfig> config() const;
  void publish(CacheWarmingRuntimeConfig config);

 private:
  mutable std::mutex mutex_;
  WarmSupervisorHandle handle_ = WarmSupervisorHandle::disabled();
  std::shared_ptr<const CacheWarmingRuntimeConfig> config_ =
      std::make_shared<const CacheWarmingRuntimeConfig>(CacheWarmingRuntimeConfig::inert());
};

}  // namespace ow::daemon::cache_warming
