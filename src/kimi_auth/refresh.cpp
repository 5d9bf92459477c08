#include "kimi_auth/refresh.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "rt/single_flight.hpp"

namespace ow::kimi_auth {

namespace {

constexpr std::string_view kRefreshTarget = "ostrawind_kimi_auth::refresh";
constexpr std::int64_t kMinimumMarginSeconds = 300;

struct Current {
  KimiTokenRecord record;
};
struct Refreshed {
  KimiTokenRecord record;
};
struct NotLoggedIn {};
struct RefreshFailed {
  DeviceAuthError error;
};
struct StoreFailed {
  TokenStoreError error;
};
using LockedRefreshOutcome = std::variant<Current, Refreshed, NotLoggedIn, RefreshFailed, StoreFailed>;
using LockedResult = std::expected<LockedRefreshOutcome, TokenStoreError>;
using AdoptResult = std::expected<std::optional<KimiTokenRecord>, TokenStoreError>;

SharedRefreshError shared(RefreshError error) { return std::make_shared<const RefreshError>(std::move(error)); }

__extension__ using Nanos = __int128;
Nanos to_nanos(base::Timestamp t) { return Nanos{t.seconds} * 1'000'000'000 + t.nanos; }

}  // namespace

struct KimiRefreshManager::State {
  KimiDeviceAuthService service;
  RefreshManagerOptions options;
  mutable std::mutex issued_mutex;
  std::map<std::string, std::string, std::less<>> issued_tokens;
  rt::SingleFlight<std::string, RefreshResult> in_flight;

  base::Timestamp now() const { return base::Timestamp::from_system(options.clock->utc_now()); }
};

namespace {

using State = KimiRefreshManager::State;

std::optional<std::string> hint_of(const State& state, const std::string& profile) {
  std::lock_guard lock(state.issued_mutex);
  auto it = state.issued_tokens.find(profile);
  if (it == state.issued_tokens.end()) return std::nullopt;
  return it->second;
}

void remember(State& state, const std::string& profile, const std::string& token) {
  std::lock_guard lock(state.issued_mutex);
  state.issued_tokens[profile] = token;
}

// Runs the refresh request on `runtime` while this blocking thread (and the profile lock) waits.
// Spawning and waiting, rather than block_on, also serves a current-thread runtime, whose own
// thread is the one driving the task while it waits for this job.
std::expected<KimiTokenRecord, DeviceAuthError> drive_refresh(rt::Runtime& runtime, const State& state,
                                                              const KimiTokenRecord& record) {
  auto handle = rt::spawn(runtime, refresh(state.service, record, state.now()), "kimi-code-token-refresh");
  handle.state()->wait_blocking();
  auto joined = handle.try_join();
  if (!joined || !*joined)
    return std::unexpected(DeviceAuthError{DeviceAuthError::Transport{"token refresh request did not finish"}});
  return std::move(**joined);
}

LockedRefreshOutcome locked_step(const State& state, rt::Runtime* runtime, const LockedStore& store,
                                 const std::optional<std::string>& hint, bool force) {
  auto stored = store.read();
  if (!stored) return StoreFailed{std::move(stored.error())};
  if (!*stored) return NotLoggedIn{};
  KimiTokenRecord record = std::move(**stored);
  if (force) {
    // Another task or process renewed it since this manager handed out the hint.
    if (hint && record.access_token != *hint) return Current{std::move(record)};
  } else if (token_is_current(record, state.now())) {
    return Current{std::move(record)};
  }
  if (!state.service.auth_host_url) return NotLoggedIn{};
  if (!runtime) return RefreshFailed{DeviceAuthError{DeviceAuthError::Transport{"no runtime to send the refresh request on"}}};
  auto refreshed = drive_refresh(*runtime, state, record);
  if (!refreshed) return RefreshFailed{std::move(refreshed.error())};
  if (auto written = store.write(*refreshed); !written) return StoreFailed{std::move(written.error())};
  return Refreshed{std::move(*refreshed)};
}

rt::JoinHandle<LockedResult> start_locked_step(std::shared_ptr<State> state, rt::Runtime* runtime, std::string profile,
                                               std::optional<std::string> hint, bool force) {
  return rt::spawn_blocking(
      [state = std::move(state), runtime, profile = std::move(profile), hint = std::move(hint), force]() -> LockedResult {
        return with_profile_lock_with_timing(
            profile, [&](LockedStore& store) { return locked_step(*state, runtime, store, hint, force); },
            state->options.timing);
      },
      "kimi-code-locked-refresh");
}

rt::JoinHandle<AdoptResult> start_adopt_read(std::shared_ptr<State> state, std::string profile) {
  return rt::spawn_blocking(
      [state = std::move(state), profile = std::move(profile)]() -> AdoptResult {
        return with_profile_lock_with_timing(
            profile, [](LockedStore& store) { return read_locked_profile(store); }, state->options.timing);
      },
      "kimi-code-adopt-read");
}

SharedRefreshError join_error(const rt::JoinError& error) {
  return shared(RefreshError{RefreshError::Join{error.is_cancelled() ? std::string("task was cancelled")
                                                                     : fmt::format("task panicked: {}", error.message)}});
}

// Another holder kept the lock for the whole wait, usually to renew this very profile: a second
// wait, then a record it made current is taken as it is.
rt::Task<RefreshResult> adopt_after_lock_timeout(std::shared_ptr<State> state, std::string profile,
                                                 TokenStoreError first) {
  auto job = start_adopt_read(state, profile);
  auto joining = job.join();
  auto joined = co_await std::move(joining);
  if (!joined) co_return RefreshResult(std::unexpect, join_error(joined.error()));
  if (!*joined) {
    if (joined->error().is_lock_timeout())
      co_return RefreshResult(std::unexpect, shared(RefreshError{RefreshError::TokenStore{std::move(first)}}));
    co_return RefreshResult(std::unexpect, shared(RefreshError{RefreshError::TokenStore{std::move(joined->error())}}));
  }
  if (**joined && token_is_current(***joined, state->now())) co_return std::move(***joined);
  co_return RefreshResult(std::unexpect, shared(RefreshError{RefreshError::TokenStore{std::move(first)}}));
}

rt::Task<RefreshResult> refresh_once_with_timing(std::shared_ptr<State> state, std::string profile,
                                                 std::optional<std::string> hint, bool force) {
  rt::Runtime* runtime = rt::Runtime::current();
  auto job = start_locked_step(state, runtime, profile, std::move(hint), force);
  auto joining = job.join();
  auto joined = co_await std::move(joining);
  if (!joined) co_return RefreshResult(std::unexpect, join_error(joined.error()));
  if (!*joined) {
    if (joined->error().is_lock_timeout()) {
      auto adopting = adopt_after_lock_timeout(state, profile, std::move(joined->error()));
      co_return co_await std::move(adopting);
    }
    co_return RefreshResult(std::unexpect, shared(RefreshError{RefreshError::TokenStore{std::move(joined->error())}}));
  }
  LockedRefreshOutcome outcome = std::move(**joined);
  if (auto* current = std::get_if<Current>(&outcome)) co_return std::move(current->record);
  if (auto* refreshed = std::get_if<Refreshed>(&outcome)) {
    OW_LOG_INFO(kRefreshTarget, "kimi code token refreshed", {"profile", profile});
    co_return std::move(refreshed->record);
  }
  if (std::holds_alternative<NotLoggedIn>(outcome))
    co_return RefreshResult(std::unexpect, shared(RefreshError{RefreshError::NotLoggedIn{}}));
  if (auto* failed = std::get_if<RefreshFailed>(&outcome))
    co_return RefreshResult(std::unexpect, shared(RefreshError{RefreshError::DeviceAuth{std::move(failed->error)}}));
  co_return RefreshResult(std::unexpect,
                          shared(RefreshError{RefreshError::TokenStore{std::move(std::get<StoreFailed>(outcome).error)}}));
}

rt::Task<RefreshResult> start_shared_fetch(const std::shared_ptr<State>& state, const std::string& profile,
                                           std::optional<std::string> hint, bool force) {
  return state->in_flight.run(profile, [state, profile, hint = std::move(hint), force]() mutable {
    return refresh_once_with_timing(state, profile, std::move(hint), force);
  });
}

rt::Task<RefreshResult> shared_token_refresh(std::shared_ptr<State> state, std::string profile, bool force) {
  auto fetch = start_shared_fetch(state, profile, hint_of(*state, profile), force);
  RefreshResult result = co_await std::move(fetch);
  if (result) remember(*state, profile, result->access_token);
  co_return result;
}

}  // namespace

std::string RefreshError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NotLoggedIn>) return "kimi code profile is not logged in";
        else if constexpr (std::is_same_v<T, TokenStore>) return "token store error: " + e.error.display();
        else if constexpr (std::is_same_v<T, DeviceAuth>) return "device auth error: " + e.error.display();
        else return "task join error: " + e.message;
      },
      v);
}

bool token_is_current(const KimiTokenRecord& record, base::Timestamp now) {
  if (!record.access_token_expires_at) return true;
  // 128 bits: no stored instant, however extreme, overflows the lifetime or the margin.
  const Nanos expiry = to_nanos(*record.access_token_expires_at);
  const Nanos lifetime = expiry - to_nanos(record.last_refresh);
  const Nanos margin = std::max<Nanos>(Nanos{kMinimumMarginSeconds} * 1'000'000'000, lifetime / 2);
  return to_nanos(now) < expiry - margin;
}

std::expected<std::optional<KimiTokenRecord>, TokenStoreError> read_locked_profile(const LockedStore& store) {
  return store.read();
}

KimiRefreshManager::KimiRefreshManager(KimiDeviceAuthService service, RefreshManagerOptions options)
    : state_(std::make_shared<State>()) {
  state_->service = std::move(service);
  if (!options.clock) options.clock = rt::system_clock();
  state_->options = std::move(options);
}

bool KimiRefreshManager::has_auth_server() const { return state_->service.auth_host_url.has_value(); }

rt::Task<RefreshResult> KimiRefreshManager::fresh_access_token(std::string profile) {
  return shared_token_refresh(state_, std::move(profile), false);
}

rt::Task<RefreshResult> KimiRefreshManager::force_refresh(std::string profile) {
  return shared_token_refresh(state_, std::move(profile), true);
}

std::optional<std::string> KimiRefreshManager::issued_token(std::string_view profile) const {
  std::lock_guard lock(state_->issued_mutex);
  auto it = state_->issued_tokens.find(profile);
  if (it == state_->issued_tokens.end()) return std::nullopt;
  return it->second;
}

}  // namespace ow::kimi_auth
