#include "daemon/plugin_http_streams/stream_registry.hpp"

#include "base/hex.hpp"
#include "base/try.hpp"
#include "daemon/plugin_http_streams/stream_entry.hpp"
#include "daemon/plugin_http_streams/stream_operations.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace ow::daemon::plugin_http_streams {

namespace {

// The largest permit count the byte budget's semaphore takes.
constexpr std::uint64_t kMaxBufferedBytes = (std::uint64_t{1} << 61) - 1;
constexpr std::size_t kEntropyChunk = 256;

}  // namespace

std::expected<void, PluginHttpStreamError> PluginHttpStreamLimits::validate() const {
  const bool valid = max_streams >= 1 && stream_queue_capacity >= 1 && max_buffered_bytes >= 1 &&
                     max_buffered_bytes <= kMaxBufferedBytes && max_event_bytes >= 1 &&
                     max_event_bytes <= max_buffered_bytes && max_writers_per_stream >= 1 &&
                     idle_timeout.count() > 0 && max_lifetime.count() > 0 && idle_timeout <= max_lifetime;
  if (!valid) return std::unexpected(PluginHttpStreamError(StreamErrorKind::InvalidLimits));
  return {};
}

std::expected<PluginHttpStreamId, PluginHttpStreamError> PluginHttpStreamId::parse(std::string_view text) {
  if (text.size() != 64) return std::unexpected(PluginHttpStreamError(StreamErrorKind::MalformedId));
  std::string out(text);
  for (char& c : out) {
    if (c >= '0' && c <= '9') continue;
    if (c >= 'a' && c <= 'f') continue;
    if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
      continue;
    }
    return std::unexpected(PluginHttpStreamError(StreamErrorKind::MalformedId));
  }
  return PluginHttpStreamId(std::move(out));
}

PluginHttpStreamId PluginHttpStreamId::from_parts(std::span<const std::uint8_t, 24> prefix, std::uint64_t sequence) {
  std::array<std::uint8_t, 32> bytes{};
  std::ranges::copy(prefix, bytes.begin());
  for (std::size_t i = 0; i < 8; ++i) bytes[24 + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
  return PluginHttpStreamId(base::hex_encode(bytes));
}

std::expected<PluginHttpStreamOwner, PluginHttpStreamError> PluginHttpStreamOwner::create(std::string plugin,
                                                                                          std::uint64_t generation) {
  if (generation == 0) return std::unexpected(PluginHttpStreamError(StreamErrorKind::ZeroOwnerGeneration));
  return PluginHttpStreamOwner(std::move(plugin), generation);
}

std::size_t PluginHttpStreamOwnerHash::operator()(const PluginHttpStreamOwner& owner) const noexcept {
  const std::size_t h = std::hash<std::string>{}(owner.plugin());
  return h ^ (std::hash<std::uint64_t>{}(owner.generation()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

HttpAdmissionFlag make_http_admission_flag() { return std::make_shared<std::atomic<std::uint8_t>>(0); }

bool http_admission_closed(const HttpAdmissionFlag& flag) { return flag->load(std::memory_order_acquire) != 0; }

std::expected<HttpAdmissionGuard, PluginHttpStreamError> HttpAdmissionGuard::close(const HttpAdmissionFlag& flag) {
  std::uint8_t open = 0;
  if (!flag->compare_exchange_strong(open, 1, std::memory_order_acq_rel))
    return std::unexpected(PluginHttpStreamError(StreamErrorKind::ShutDown));
  return HttpAdmissionGuard(flag);
}

HttpAdmissionGuard& HttpAdmissionGuard::operator=(HttpAdmissionGuard&& other) noexcept {
  if (this != &other) {
    reopen();
    flag_ = std::move(other.flag_);
  }
  return *this;
}

void HttpAdmissionGuard::reopen() noexcept {
  if (flag_) flag_->store(0, std::memory_order_release);
  flag_.reset();
}

OwnerInvocationLease::OwnerInvocationLease(std::shared_ptr<OwnerLeaseState> state) : state_(std::move(state)) {
  state_->count.fetch_add(1, std::memory_order_acq_rel);
}

OwnerInvocationLease& OwnerInvocationLease::operator=(OwnerInvocationLease&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void OwnerInvocationLease::release() noexcept {
  if (!state_) return;
  state_->count.fetch_sub(1, std::memory_order_acq_rel);
  state_->released.notify_waiters();
  state_.reset();
}

bool os_entropy(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const std::size_t want = std::min(kEntropyChunk, out.size() - filled);
    const ssize_t got = getrandom(out.data() + filled, want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

std::expected<std::shared_ptr<PluginHttpStreamRegistry>, PluginHttpStreamError> PluginHttpStreamRegistry::create(
    PluginHttpStreamLimits limits, EntropySource entropy) {
  OW_TRY(limits.validate());
  std::array<std::uint8_t, 24> prefix{};
  if (!entropy || !entropy(prefix)) return std::unexpected(PluginHttpStreamError(StreamErrorKind::EntropyUnavailable));
  std::shared_ptr<PluginHttpStreamRegistry> registry(new PluginHttpStreamRegistry(limits, prefix));
  start_stream_sweeper(registry);
  return registry;
}

PluginHttpStreamRegistry::PluginHttpStreamRegistry(PluginHttpStreamLimits limits, std::array<std::uint8_t, 24> prefix)
    : limits_(limits), prefix_(prefix), byte_budget_(std::make_shared<ByteBudget>(limits.max_buffered_bytes)) {}

PluginHttpStreamRegistry::~PluginHttpStreamRegistry() { shut_down(); }

void PluginHttpStreamRegistry::shut_down() {
  accepting_.store(false, std::memory_order_release);
  shutdown_->store(true, std::memory_order_release);
  if (byte_budget_) byte_budget_->close();
  sweeper_notify_->notify_waiters();
  sweeper_notify_->notify_one();
}

std::expected<PluginHttpStreamId, PluginHttpStreamError> PluginHttpStreamRegistry::generate_id(const State& state) {
  std::uint64_t current = sequence_.load(std::memory_order_acquire);
  std::uint64_t next = 0;
  do {
    if (current == std::numeric_limits<std::uint64_t>::max())
      return std::unexpected(PluginHttpStreamError(StreamErrorKind::IdSequenceExhausted));
    next = current + 1;
  } while (!sequence_.compare_exchange_weak(current, next, std::memory_order_acq_rel));
  PluginHttpStreamId id = PluginHttpStreamId::from_parts(prefix_, next);
  if (state.streams.contains(id)) return std::unexpected(PluginHttpStreamError(StreamErrorKind::IdSequenceExhausted));
  return id;
}

rt::Task<std::expected<OwnerInvocationLease, PluginHttpStreamError>> PluginHttpStreamRegistry::take_owner_lease(
    PluginHttpStreamOwner owner) {
  rt::MutexGuard<State> state = co_await state_.lock();
  if (!accepting()) co_return std::unexpected(PluginHttpStreamError(StreamErrorKind::GenerationRetired));
  if (state->is_retired(owner)) co_return std::unexpected(PluginHttpStreamError(StreamErrorKind::GenerationRetired));
  std::shared_ptr<OwnerLeaseState>& lease_state = state->owners[owner];
  if (!lease_state) lease_state = std::make_shared<OwnerLeaseState>();
  co_return OwnerInvocationLease(lease_state);
}

rt::Task<std::expected<void, PluginHttpStreamError>> PluginHttpStreamRegistry::retire_generation(
    PluginHttpStreamOwner owner) {
  std::vector<std::shared_ptr<StreamEntry>> removed;
  {
    rt::MutexGuard<State> state = co_await state_.lock();
    std::uint64_t& mark = state->retired[owner.plugin()];
    mark = std::max(mark, owner.generation());
    for (auto it = state->streams.begin(); it != state->streams.end();) {
      if (it->second && it->second->owner == owner) {
        removed.push_back(std::move(it->second));
        it = state->streams.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    std::lock_guard lock(test_failure_mutex_);
    if (test_failure_ && test_failure_->first == owner) {
      PluginHttpStreamError error = std::move(test_failure_->second);
      test_failure_.reset();
      co_return std::unexpected(std::move(error));
    }
  }
  for (std::shared_ptr<StreamEntry>& entry : removed) {
    rt::Task<std::expected<void, PluginHttpStreamError>> closing = entry->close(true);
    OW_CO_TRY(std::ignore, co_await std::move(closing));
  }
  co_return std::expected<void, PluginHttpStreamError>{};
}

rt::Task<std::expected<void, PluginHttpStreamError>> PluginHttpStreamRegistry::retire_generation_and_wait(
    PluginHttpStreamOwner owner) {
  rt::Task<std::expected<void, PluginHttpStreamError>> retiring = retire_generation(owner);
  auto retired = co_await std::move(retiring);
  if (!retired) co_return retired;
  std::shared_ptr<OwnerLeaseState> lease_state;
  {
    rt::MutexGuard<State> state = co_await state_.lock();
    if (auto it = state->owners.find(owner); it != state->owners.end()) lease_state = it->second;
  }
  if (!lease_state) co_return retired;
  // Arm before reading the count, so a lease dropped in between still wakes this wait.
  while (true) {
    rt::Notify::Notified released = lease_state->released.notified();
    if (lease_state->count.load(std::memory_order_acquire) == 0) break;
    co_await released.wait();
  }
  {
    rt::MutexGuard<State> state = co_await state_.lock();
    if (auto it = state->owners.find(owner); it != state->owners.end() && it->second == lease_state)
      state->owners.erase(it);
  }
  co_return retired;
}

rt::Task<void> PluginHttpStreamRegistry::restore_generation(PluginHttpStreamOwner owner) {
  rt::MutexGuard<State> state = co_await state_.lock();
  if (auto it = state->retired.find(owner.plugin()); it != state->retired.end() && it->second == owner.generation())
    state->retired.erase(it);
}

rt::Task<std::optional<std::uint64_t>> PluginHttpStreamRegistry::retired_generation(std::string plugin) {
  rt::MutexGuard<State> state = co_await state_.lock();
  if (auto it = state->retired.find(plugin); it != state->retired.end()) co_return it->second;
  co_return std::nullopt;
}

rt::Task<bool> PluginHttpStreamRegistry::has_lease_state(PluginHttpStreamOwner owner) {
  rt::MutexGuard<State> state = co_await state_.lock();
  co_return state->owners.contains(owner);
}

void PluginHttpStreamRegistry::fail_next_retirement_for_test(PluginHttpStreamOwner owner, PluginHttpStreamError error) {
  std::lock_guard lock(test_failure_mutex_);
  test_failure_.emplace(std::move(owner), std::move(error));
}

}  // namespace ow::daemon::plugin_http_streams
