// The turn runner's side of cache warming: the capture context through which a runner reports
// its provider attempts and hands over the request to replay, the pending capture one eligible
// attempt carries, and the guard that keeps a sub-agent's conversation registered.
#pragma once

#include <memory>
#include <optional>

#include "daemon/cache_warming/warm_command.hpp"

namespace ow::daemon::cache_warming {

// Made when an eligible attempt is about to be sent; sends its capture only if the attempt
// ends in a served response.
class PendingWarmCapture {
 public:
  PendingWarmCapture(config::CacheWarmingInterval interval, rt::Instant attempt_started_at,
                     std::shared_ptr<const providers::TurnRequest> request, WarmSupervisorHandle handle, WarmScope scope)
      : interval_(interval),
        attempt_started_at_(attempt_started_at),
        request_(std::move(request)),
        handle_(std::move(handle)),
        scope_(std::move(scope)) {}
  // Call after `note_attempt_ended`.
  void send_capture(std::shared_ptr<providers::Provider> provider) const;

 private:
  config::CacheWarmingInterval interval_;
  rt::Instant attempt_started_at_;
  std::shared_ptr<const providers::TurnRequest> request_;
  WarmSupervisorHandle handle_;
  WarmScope scope_;
};

class WarmCaptureContext;

// One ordinary provider attempt as the supervisor sees it: started when made, ended exactly
// once, by `end` or, should the attempt be abandoned, by the destructor.
class WarmAttempt {
 public:
  WarmAttempt(WarmSupervisorHandle handle, WarmScope scope, std::optional<PendingWarmCapture> capture)
      : handle_(std::move(handle)), scope_(std::move(scope)), capture_(std::move(capture)) {}
  WarmAttempt(WarmAttempt&& other) noexcept;
  WarmAttempt& operator=(WarmAttempt&&) = delete;
  ~WarmAttempt() { end(); }
  // Reports the end; then, when the attempt was eligible and `served_by` (the provider that
  // served a response) is given, hands its request over for replay.
  void end(std::shared_ptr<providers::Provider> served_by = nullptr);
  bool eligible() const { return capture_.has_value(); }

 private:
  WarmSupervisorHandle handle_;
  WarmScope scope_;
  std::optional<PendingWarmCapture> capture_;
  bool open_ = true;
};

class WarmCaptureContext {
 public:
  // Nothing when the settings' policy is `never`: such a runner never talks to the supervisor.
  static std::optional<WarmCaptureContext> new_if_enabled(WarmSupervisorHandle handle, WarmScope scope,
                                                          std::shared_ptr<const CacheWarmingRuntimeConfig> config);

  void note_attempt_started() const;
  void note_attempt_ended() const;
  // The cached prefix changed under the conversation (a compaction, a cleared context).
  void forget() const;
  // Eligibility under the settings the runner was built with; a pending capture when eligible.
  // `request` is called only then, so an ineligible attempt copies nothing.
  template <class MakeRequest>
  std::optional<PendingWarmCapture> pending_capture(std::string_view model, std::string_view provider,
                                                    rt::Instant attempt_started_at, MakeRequest&& request) const {
    std::optional<config::CacheWarmingInterval> interval = config_->eligibility(model, provider);
    if (!interval) return std::nullopt;
    return PendingWarmCapture(*interval, attempt_started_at, request(), handle_, scope_);
  }
  // Reports the attempt as started and checks its eligibility.
  template <class MakeRequest>
  WarmAttempt begin_attempt(std::string_view model, std::string_view provider, rt::Instant attempt_started_at,
                            MakeRequest&& request) const {
    note_attempt_started();
    return WarmAttempt(handle_, scope_, pending_capture(model, provider, attempt_started_at, request));
  }
  const WarmScope& scope() const { return scope_; }

 private:
  WarmCaptureContext(WarmSupervisorHandle handle, WarmScope scope, std::shared_ptr<const CacheWarmingRuntimeConfig> config)
      : handle_(std::move(handle)), scope_(std::move(scope)), config_(std::move(config)) {}
  WarmSupervisorHandle handle_;
  WarmScope scope_;
  std::shared_ptr<const CacheWarmingRuntimeConfig> config_;
};

// Registers a sub-agent's conversation for as long as its run lives; dropping it unregisters
// the conversation exactly once.
class WarmSubagentRegistration {
 public:
  WarmSubagentRegistration(WarmSupervisorHandle handle, WarmScope scope);
  WarmSubagentRegistration(const WarmSubagentRegistration&) = delete;
  WarmSubagentRegistration& operator=(const WarmSubagentRegistration&) = delete;
  ~WarmSubagentRegistration();

 private:
  WarmSupervisorHandle handle_;
  WarmScope scope_;
};

}  // namespace ow::daemon::cache_warming
