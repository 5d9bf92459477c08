#include "extensions/plugin_invocation.hpp"

#include <cstdio>
#include <variant>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::extensions {
namespace {

constexpr std::string_view kInvocationLogTarget = "ostrawind_extensions::plugin_extism";

using GuestHandle = rt::JoinHandle<PluginCallResult>;

// What the supervisor holds for the whole call.
struct CallState {
  std::shared_ptr<PluginInstanceManager> manager;
  PluginInvokeRequest request;
  std::shared_ptr<PluginInvocationCancellation> cancellation;
  std::optional<rt::oneshot::Sender<PluginCallResult>> sender;
  std::unique_ptr<InvocationRecordGuard> guard;
  // Set by the turn watcher.
  std::atomic<bool> turn_cancelled{false};
  rt::Notify turn_notify;
};

// What the guest routine needs; copied into the blocking job.
struct GuestCall {
  std::shared_ptr<PluginInstanceManager> manager;
  std::string plugin;
  std::string export_name;
  std::string input;
  std::uint64_t generation = 0;
  std::shared_ptr<PluginInstance> instance;
  std::shared_ptr<InvocationHandshake> handshake;
  std::shared_ptr<PluginInvocationCancellation> cancellation;
  std::chrono::steady_clock::time_point deadline;
  // Where the guest's host operations run: the runtime that started the call.
  rt::Runtime* runtime = nullptr;
  std::optional<PluginHttpCallbackContext> http_callback;
};

PluginCallResult run_guest(const GuestCall& call) {
  auto held = call.instance->lock();
  auto slots = call.manager->slots();
  auto it = slots->find(call.plugin);
  if (it == slots->end() || it->second->generation != call.generation || it->second->invalidated) {
    return std::unexpected(PluginCallError::slot_invalidated());
  }
  if (std::chrono::steady_clock::now() >= call.deadline) return std::unexpected(PluginCallError::timed_out());
  OW_TRY(call.handshake->commit_to_execute(*call.manager->invocations()));
  PluginCallContext context;
  context.deadline = call.deadline;
  context.generation = call.generation;
  context.cancellation = call.cancellation;
  context.runtime = call.runtime;
  context.http_callback = call.http_callback;
  auto output = call.instance->call_while_locked(held, call.export_name, call.input, context);
  call.handshake->record_completed();
  // No interrupt can be requested any more; one that landed after the export returned must not
  // end the next call.
  if (auto cancel = call.instance->cancel_handle()) cancel->clear();
  if (!output) return std::unexpected(PluginCallError::call_failed(output.error()));
  return std::move(*output);
}

// Spawned outside any coroutine frame (see docs/HACKING.md on gcc 12 and lambda captures).
GuestHandle start_guest(GuestCall call) {
  return rt::spawn_blocking([call = std::move(call)]() { return run_guest(call); }, "plugin call");
}

rt::Task<void> watch_turn(std::shared_ptr<core::TurnCancelSignal> signal, std::shared_ptr<CallState> state) {
  rt::Task<void> waiting = signal->wait_cancelled();
  co_await std::move(waiting);
  state->turn_cancelled.store(true);
  state->turn_notify.notify_waiters();
}

rt::JoinHandle<void> start_turn_watch(std::shared_ptr<core::TurnCancelSignal> signal,
                                      std::shared_ptr<CallState> state) {
  return rt::spawn(watch_turn(std::move(signal), std::move(state)), "plugin call turn watch");
}

std::string panic_text(const rt::JoinError& error) {
  return "plugin call task panicked: " + (error.message.empty() ? std::string("task ended abnormally") : error.message);
}

// A finished guest routine: the slot is invalidated when the guest failed.
PluginCallResult settle(PluginInstanceManager& manager, const std::string& plugin, std::uint64_t generation,
                        rt::JoinResult<PluginCallResult> joined) {
  if (!joined) {
    PluginCallError error{panic_text(joined.error()), PluginCallError::Kind::call_failed};
    manager.invalidate_matching_generation(plugin, generation, error.message);
    return std::unexpected(std::move(error));
  }
  if (*joined) return cap_output(std::move(**joined));
  if (joined->error().kind == PluginCallError::Kind::call_failed) {
    manager.invalidate_matching_generation(plugin, generation, joined->error().display());
  }
  return std::move(*joined);
}

enum class Wake : std::uint8_t { turn_cancelled, call_cancelled, guest_done, deadline };

rt::Task<void> supervise(std::shared_ptr<CallState> state) {
  PluginInvokeRequest& request = state->request;
  PluginInstanceManager& manager = *state->manager;
  const auto timeout = request.timeout.value_or(kDefaultPluginCallTimeout);
  const auto steady_deadline = std::chrono::steady_clock::now() + timeout;
  rt::Clock& clock = rt::current_clock();
  const rt::Instant deadline = clock.now() + std::chrono::duration_cast<rt::Duration>(timeout);

  PluginCallResult result = std::unexpected(PluginCallError::slot_invalidated());
  std::optional<GuestHandle> guest;
  bool guest_joined = false;

  auto slots = manager.slots();
  auto it = slots->find(request.plugin);
  if (it == slots->end()) {
    result = std::unexpected(PluginCallError::not_loaded(request.plugin));
  } else if (it->second->invalidated ||
             (request.expected_generation && *request.expected_generation != it->second->generation) ||
             !it->second->instance) {
    result = std::unexpected(PluginCallError::slot_invalidated());
  } else {
    const std::uint64_t generation = it->second->generation;
    std::shared_ptr<wasm::CancelHandle> cancel_handle = it->second->cancel_handle;
    auto handshake = std::make_shared<InvocationHandshake>();
    GuestCall call{state->manager, request.plugin, request.export_name, request.input, generation, it->second->instance, handshake, state->cancellation, steady_deadline,
                   rt::Runtime::current(), request.http_callback};
    guest.emplace(start_guest(std::move(call)));
    std::optional<rt::JoinHandle<void>> turn_watch;
    if (request.turn_cancel) turn_watch.emplace(start_turn_watch(request.turn_cancel, state));

    Wake wake = Wake::deadline;
    std::optional<rt::JoinResult<PluginCallResult>> finished;
    while (true) {
      auto turn_notified = state->turn_notify.notified();
      if (state->turn_cancelled.load()) {
        wake = Wake::turn_cancelled;
        break;
      }
      auto call_notified = state->cancellation->notified();
      if (state->cancellation->is_cancelled()) {
        wake = Wake::call_cancelled;
        break;
      }
      auto on_guest = guest->on_join();
      auto on_time = rt::on_deadline(clock, deadline);
      rt::Task<std::variant<std::monostate, std::monostate, rt::JoinResult<PluginCallResult>, rt::Instant>> waiting =
          rt::select_biased(turn_notified, call_notified, on_guest, on_time);
      auto woke = co_await std::move(waiting);
      if (woke.index() == 2) {
        finished.emplace(std::move(std::get<2>(woke)));
        wake = Wake::guest_done;
        break;
      }
      if (woke.index() == 3) {
        wake = Wake::deadline;
        break;
      }
    }
    if (turn_watch) turn_watch->abort();

    if (wake == Wake::guest_done) {
      guest_joined = true;
      result = settle(manager, request.plugin, generation, std::move(*finished));
    } else {
      const bool cancelled = wake != Wake::deadline;
      if (cancelled) state->cancellation->cancel();
      auto refusal = [&] { return cancelled ? PluginCallError::cancelled() : PluginCallError::timed_out(); };
      switch (handshake->timeout_decision_canceling(cancel_handle.get())) {
        case InvocationHandshake::Decision::not_started:
          result = std::unexpected(refusal());
          break;
        case InvocationHandshake::Decision::interrupt_requested: {
          auto joined = co_await guest->join();
          guest_joined = true;
          if (joined && *joined) {
            result = cap_output(std::move(**joined));
            break;
          }
          std::string guest_error = !joined ? panic_text(joined.error()) : joined->error().display();
          std::string reason = cancelled ? "call cancelled; guest error: " + guest_error
                                         : "call timed out after " + format_call_duration(timeout) +
                                               "; guest error: " + guest_error;
          manager.invalidate_matching_generation(request.plugin, generation, std::move(reason));
          result = std::unexpected(refusal());
          break;
        }
        case InvocationHandshake::Decision::already_completed: {
          auto joined = co_await guest->join();
          guest_joined = true;
          result = settle(manager, request.plugin, generation, std::move(joined));
          break;
        }
      }
    }
  }

  if (state->sender) {
    auto sender = std::move(*state->sender);
    state->sender.reset();
    (void)sender.send(std::move(result));
  }
  // The record stays registered until the guest thread has ended, so capacity and shutdown count it.
  if (guest && !guest_joined) (void)co_await guest->join();
  state->guard.reset();
}

}  // namespace

// ---- errors ----

PluginCallError PluginCallError::not_loaded(std::string_view plugin) {
  return {"plugin not loaded: " + std::string(plugin), Kind::not_loaded};
}
PluginCallError PluginCallError::slot_invalidated() {
  return {"plugin slot invalidated; reload or clear required", Kind::slot_invalidated};
}
PluginCallError PluginCallError::timed_out() { return {"plugin call timed out", Kind::timed_out}; }
PluginCallError PluginCallError::cancelled() { return {"plugin call cancelled", Kind::cancelled}; }
PluginCallError PluginCallError::call_failed(std::string_view text) {
  return {"plugin call failed: " + std::string(text), Kind::call_failed};
}
PluginCallError PluginCallError::output_too_large(std::size_t length) {
  return {"plugin output exceeds the 4 MiB cap: " + std::to_string(length) + " bytes", Kind::output_too_large};
}
PluginCallError PluginCallError::capacity_full() { return {std::string(kCapacityFull), Kind::capacity_full}; }
PluginCallError PluginCallError::shutting_down() { return {std::string(kManagerShuttingDown), Kind::shutting_down}; }

PluginCallResult cap_output(std::string output) {
  if (output.size() > kPluginOutputCapBytes) return std::unexpected(PluginCallError::output_too_large(output.size()));
  return output;
}

std::string format_call_duration(std::chrono::nanoseconds duration) {
  const auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  auto with_fraction = [](std::uint64_t whole, std::uint64_t fraction, int digits, const char* unit) {
    std::string text = std::to_string(whole);
    if (fraction != 0) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "%0*llu", digits, static_cast<unsigned long long>(fraction));
      std::string digits_text(buffer);
      while (!digits_text.empty() && digits_text.back() == '0') digits_text.pop_back();
      text += "." + digits_text;
    }
    return text + unit;
  };
  if (ns >= 1'000'000'000ULL) return with_fraction(ns / 1'000'000'000ULL, ns % 1'000'000'000ULL, 9, "s");
  if (ns >= 1'000'000ULL) return with_fraction(ns / 1'000'000ULL, ns % 1'000'000ULL, 6, "ms");
  if (ns >= 1'000ULL) return with_fraction(ns / 1'000ULL, ns % 1'000ULL, 3, "µs");
  return std::to_string(ns) + "ns";
}

// ---- flags ----

rt::Task<void> InvocationCompletion::wait() {
  while (true) {
    auto notified = notify_.notified();  // armed before the check
    if (is_done()) co_return;
    auto sleeping = notified.wait();
    co_await std::move(sleeping);
  }
}

rt::Task<void> poll_cancellable(std::shared_ptr<PluginInvocationCancellation> cancellation) {
  rt::Task<void> waiting = cancellation->wait();
  co_await std::move(waiting);
}

// ---- handshake ----

std::expected<void, PluginCallError> InvocationHandshake::commit_to_execute(const InvocationRegistry& registry) {
  std::lock_guard lock(mutex_);
  if (state_ != State::pending) return std::unexpected(PluginCallError::timed_out());
  if (registry.permanently_closed()) {
    state_ = State::abandoned;
    return std::unexpected(PluginCallError::shutting_down());
  }
  state_ = State::executing;
  return {};
}

void InvocationHandshake::record_completed() {
  std::lock_guard lock(mutex_);
  state_ = State::completed;
}

InvocationHandshake::Decision InvocationHandshake::timeout_decision_canceling(wasm::CancelHandle* cancel) {
  std::lock_guard lock(mutex_);
  switch (state_) {
    case State::executing:
      if (cancel) {
        cancel->cancel();
      } else {
        OW_LOG_WARN(kInvocationLogTarget, "plugin cancel signal failed to send", {"cancel_error", "no cancel handle"});
      }
      return Decision::interrupt_requested;
    case State::completed: return Decision::already_completed;
    case State::pending: state_ = State::abandoned; return Decision::not_started;
    case State::abandoned: return Decision::not_started;
  }
  return Decision::not_started;
}

InvocationHandshake::State InvocationHandshake::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// ---- receipt ----

PluginInvocationReceipt::PluginInvocationReceipt(PluginInvocationReceipt&& other) noexcept
    : result_(std::move(other.result_)),
      consumed_(other.consumed_),
      cancellation_(std::move(other.cancellation_)),
      completion_(std::move(other.completion_)),
      id_(other.id_),
      armed_(other.armed_) {
  other.armed_ = false;
}

PluginInvocationReceipt::~PluginInvocationReceipt() {
  if (armed_ && completion_ && !completion_->is_done() && cancellation_) cancellation_->cancel();
}

rt::Task<PluginCallResult> PluginInvocationReceipt::wait() {
  if (consumed_ || !result_) {
    co_return std::unexpected(PluginCallError::call_failed("plugin invocation result was already consumed"));
  }
  consumed_ = true;
  auto received = co_await result_->recv();
  if (!received) {
    co_return std::unexpected(PluginCallError::call_failed("plugin invocation supervisor ended without a result"));
  }
  co_return std::move(*received);
}

// ---- invoke ----

std::expected<PluginInvocationReceipt, PluginCallError> PluginInstanceManager::invoke(PluginInvokeRequest request) {
  if (request.turn_cancel && request.turn_cancel->is_cancelled()) {
    return std::unexpected(PluginCallError::cancelled());
  }
  auto registered = OW_TRY(invocations_->register_record(false));
  auto completion = std::make_shared<InvocationCompletion>();
  auto channel = rt::oneshot::channel<PluginCallResult>();
  auto state = std::make_shared<CallState>();
  state->manager = shared_from_this();
  state->request = std::move(request);
  state->cancellation = registered.cancellation;
  state->sender.emplace(std::move(channel.first));
  state->guard = std::make_unique<InvocationRecordGuard>(invocations_, registered.id, completion);
  rt::spawn(supervise(std::move(state)), "plugin call supervisor");
  return PluginInvocationReceipt(std::move(channel.second), registered.cancellation, std::move(completion),
                                 registered.id);
}

}  // namespace ow::extensions
