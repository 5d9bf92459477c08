#include "daemon/subagent_jobs/subagent_tool_steps.hpp"

#include <chrono>

#include "core/tool/tool_context.hpp"
#include "daemon/state/app_state.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::subagent::tool_detail {
namespace {

constexpr auto kCooldownSlice = std::chrono::seconds(20);

}  // namespace

std::uint64_t whole_millis(rt::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

rt::Task<void> cancelled_of(std::shared_ptr<core::TurnCancelSignal> signal) { co_await signal->wait_cancelled(); }

}  // namespace

// Waits out the cooldown in slices of at most 20 s, as long as the cooldowns report time
// left; false when the turn was cancelled meanwhile.
rt::Task<bool> wait_out_cooldown(const core::ToolContext& ctx, SharedState app, std::string provider,
                                 rt::Duration remaining, std::optional<std::string> own_handle) {
  const std::shared_ptr<provider_health::ProviderCooldowns> cooldowns = app->provider_runtime.provider_cooldowns;
  const std::shared_ptr<rt::Clock> clock = cooldowns->clock();
  rt::Instant deadline = rt::saturating_deadline(clock->now(), remaining);
  rt::JoinHandle<void> cancelled = rt::spawn(cancelled_of(ctx.cancel_signal), "subagent cooldown cancel");
  struct AbortOnExit {
    rt::JoinHandle<void>& handle;
    ~AbortOnExit() { handle.abort(); }
  } abort_on_exit{cancelled};
  const dispatch::ScopedEventSender events =
      own_handle ? app->event_sender().rebind_scope(*own_handle) : app->event_sender();
  std::optional<core::PromptId> prompt;
  if (ctx.prompt_id)
    if (auto parsed = core::PromptId::parse(*ctx.prompt_id)) prompt = *parsed;
  for (;;) {
    if (prompt) {
      core::DaemonEvent wait(core::DaemonEvent::ProviderCooldownWait{*prompt, provider, whole_millis(deadline - clock->now()),
                                                                     own_handle});
      (void)co_await events.send(std::move(wait));
    }
    const rt::Instant slice = std::min(deadline, rt::saturating_deadline(clock->now(), kCooldownSlice));
    rt::Deadline timer = rt::on_deadline(*clock, slice);
    auto won = co_await rt::select_biased(cancelled.on_join(), timer);
    if (won.index() == 0) co_return false;
    if (clock->now() < deadline) continue;
    const std::optional<rt::Duration> left = cooldowns->remaining(provider);
    if (!left || *left <= rt::Duration::zero()) break;
    deadline = rt::saturating_deadline(clock->now(), *left);
  }
  co_return true;
}

}  // namespace ow::daemon::subagent::tool_detail
