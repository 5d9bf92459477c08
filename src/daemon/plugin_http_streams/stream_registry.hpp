// The per-session registry of plugin HTTP streams and their owners: the limits, stream
// identifiers, owners (plugin name and nonzero generation), the admission switch the publication
// step closes while it swaps generations, owner invocation leases, and the retirement of
// superseded generations. Streams themselves (reserve, lookup, commit, close, expiry) extend this
// class through the `streams` map and the entry close routine of stream_entry.hpp.
#pragma once

#include "daemon/plugin_http_streams/stream_error.hpp"
#include "rt/mutex.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ow::daemon::plugin_http_streams {

struct PluginHttpStreamLimits {
  std::uint64_t max_streams = 128;
  std::uint64_t stream_queue_capacity = 16;
  std::uint64_t max_buffered_bytes = 4 * 1024 * 1024;
  std::uint64_t max_event_bytes = 256 * 1024;
  std::uint64_t max_writers_per_stream = 8;
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds max_lifetime = std::chrono::seconds(900);

  // The values the daemon runs with (the defaults above).
  static PluginHttpStreamLimits daemon_defaults() { return {}; }
  std::expected<void, PluginHttpStreamError> validate() const;
  friend bool operator==(const PluginHttpStreamLimits&, const PluginHttpStreamLimits&) = default;
};

// 64 lowercase hexadecimal characters: the registry's 24 prefix bytes, then a big-endian 64-bit
// sequence number.
class PluginHttpStreamId {
 public:
  // Exactly 64 ASCII hexadecimal digits of either case; the result is lower case.
  static std::expected<PluginHttpStreamId, PluginHttpStreamError> parse(std::string_view text);
  static PluginHttpStreamId from_parts(std::span<const std::uint8_t, 24> prefix, std::uint64_t sequence);
  const std::string& as_str() const { return text_; }
  friend auto operator<=>(const PluginHttpStreamId&, const PluginHttpStreamId&) = default;

 private:
  explicit PluginHttpStreamId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class PluginHttpStreamOwner {
 public:
  static std::expected<PluginHttpStreamOwner, PluginHttpStreamError> create(std::string plugin,
                                                                           std::uint64_t generation);
  const std::string& plugin() const { return plugin_; }
  std::uint64_t generation() const { return generation_; }
  friend bool operator==(const PluginHttpStreamOwner&, const PluginHttpStreamOwner&) = default;

 private:
  PluginHttpStreamOwner(std::string plugin, std::uint64_t generation)
      : plugin_(std::move(plugin)), generation_(generation) {}
  std::string plugin_;
  std::uint64_t generation_ = 1;
};

struct PluginHttpStreamOwnerHash {
  std::size_t operator()(const PluginHttpStreamOwner& owner) const noexcept;
};

// The daemon's shared "admission closed" byte (0 open, 1 closed), changed only by
// compare-and-swap.
using HttpAdmissionFlag = std::shared_ptr<std::atomic<std::uint8_t>>;
HttpAdmissionFlag make_http_admission_flag();
bool http_admission_closed(const HttpAdmissionFlag& flag);

// Holds admission closed while it lives; dropping it reopens admission.
class HttpAdmissionGuard {
 public:
  // ShutDown when admission is already closed.
  static std::expected<HttpAdmissionGuard, PluginHttpStreamError> close(const HttpAdmissionFlag& flag);
  HttpAdmissionGuard(HttpAdmissionGuard&& other) noexcept : flag_(std::move(other.flag_)) {}
  HttpAdmissionGuard& operator=(HttpAdmissionGuard&& other) noexcept;
  HttpAdmissionGuard(const HttpAdmissionGuard&) = delete;
  HttpAdmissionGuard& operator=(const HttpAdmissionGuard&) = delete;
  ~HttpAdmissionGuard() { reopen(); }

 private:
  explicit HttpAdmissionGuard(HttpAdmissionFlag flag) : flag_(std::move(flag)) {}
  void reopen() noexcept;
  HttpAdmissionFlag flag_;
};

// The invocations of one owner in flight. Retirement in a publication waits until `count` is 0.
struct OwnerLeaseState {
  rt::Notify released;
  std::atomic<std::uint64_t> count{0};
};

// One invocation of an owner in flight; dropping it wakes every waiter on the owner's state.
class OwnerInvocationLease {
 public:
  explicit OwnerInvocationLease(std::shared_ptr<OwnerLeaseState> state);
  OwnerInvocationLease(OwnerInvocationLease&& other) noexcept : state_(std::move(other.state_)) {}
  OwnerInvocationLease& operator=(OwnerInvocationLease&& other) noexcept;
  OwnerInvocationLease(const OwnerInvocationLease&) = delete;
  OwnerInvocationLease& operator=(const OwnerInvocationLease&) = delete;
  ~OwnerInvocationLease() { release(); }

 private:
  void release() noexcept;
  std::shared_ptr<OwnerLeaseState> state_;
};

class StreamEntry;  // stream_entry.hpp
class ByteBudget;   // stream_entry.hpp

// Fills `out` from the operating system's entropy source; false on failure.
using EntropySource = std::function<bool(std::span<std::uint8_t> out)>;
bool os_entropy(std::span<std::uint8_t> out);

class PluginHttpStreamRegistry : public std::enable_shared_from_this<PluginHttpStreamRegistry> {
 public:
  struct State {
    std::map<PluginHttpStreamId, std::shared_ptr<StreamEntry>> streams;
    std::unordered_map<PluginHttpStreamOwner, std::shared_ptr<OwnerLeaseState>, PluginHttpStreamOwnerHash> owners;
    // Plugin name to the highest retired generation of that plugin.
    std::map<std::string, std::uint64_t> retired;

    // The owner's generation is at or below its plugin's retired mark.
    bool is_retired(const PluginHttpStreamOwner& owner) const {
      auto it = retired.find(owner.plugin());
      return it != retired.end() && it->second >= owner.generation();
    }
  };

  // InvalidLimits, or EntropyUnavailable when the 24 prefix bytes cannot be drawn.
  static std::expected<std::shared_ptr<PluginHttpStreamRegistry>, PluginHttpStreamError> create(
      PluginHttpStreamLimits limits, EntropySource entropy = os_entropy);
  ~PluginHttpStreamRegistry();
  PluginHttpStreamRegistry(const PluginHttpStreamRegistry&) = delete;
  PluginHttpStreamRegistry& operator=(const PluginHttpStreamRegistry&) = delete;

  const PluginHttpStreamLimits& limits() const { return limits_; }
  bool accepting() const { return accepting_.load(std::memory_order_acquire); }

  // GenerationRetired when the registry no longer accepts, or the plugin's retired generation is
  // at or above the owner's.
  rt::Task<std::expected<OwnerInvocationLease, PluginHttpStreamError>> take_owner_lease(PluginHttpStreamOwner owner);

  // Records the owner's generation as retired (keeping the larger), takes the owner's streams out
  // of the map and closes each with abort on; the first close failure is returned. Does not wait
  // for the owner's invocations.
  rt::Task<std::expected<void, PluginHttpStreamError>> retire_generation(PluginHttpStreamOwner owner);
  // retire_generation, then waits until the owner's last lease has dropped and removes its lease
  // state: the publication's form.
  rt::Task<std::expected<void, PluginHttpStreamError>> retire_generation_and_wait(PluginHttpStreamOwner owner);
  // Removes the plugin's retired mark only when it equals the owner's generation exactly, so a
  // newer retirement is never undone.
  rt::Task<void> restore_generation(PluginHttpStreamOwner owner);

  // A fresh identifier; called with the state lock held (`state` is the locked value).
  std::expected<PluginHttpStreamId, PluginHttpStreamError> generate_id(const State& state);

  // Inspection: the retired mark of a plugin; whether an owner still has a lease state.
  rt::Task<std::optional<std::uint64_t>> retired_generation(std::string plugin);
  rt::Task<bool> has_lease_state(PluginHttpStreamOwner owner);

  // Stops accepting and signals shutdown; the destructor does the same.
  void shut_down();

  // Bytes of framed events waiting in all stream queues (stream_operations.hpp).
  const std::shared_ptr<ByteBudget>& byte_budget() const { return byte_budget_; }

  // The registry state; hold it only for map operations, never across a wait.
  const rt::Mutex<State>& state() const { return state_; }
  // Woken on every reserve and close, when a client goes, and on shutdown (activity only moves a
  // deadline later, so the sweeper finds it when it wakes at the earlier one).
  rt::Notify& sweeper_notify() { return *sweeper_notify_; }
  const std::shared_ptr<rt::Notify>& sweeper_notify_ptr() const { return sweeper_notify_; }
  bool shutdown_signalled() const { return shutdown_->load(std::memory_order_acquire); }

  // Makes the next retirement of `owner` fail with `error` after its mark is recorded, as a
  // poisoned stream lock would.
  void fail_next_retirement_for_test(PluginHttpStreamOwner owner, PluginHttpStreamError error);

 private:
  PluginHttpStreamRegistry(PluginHttpStreamLimits limits, std::array<std::uint8_t, 24> prefix);

  PluginHttpStreamLimits limits_;
  std::array<std::uint8_t, 24> prefix_{};
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<bool> accepting_{true};
  std::shared_ptr<rt::Notify> sweeper_notify_ = std::make_shared<rt::Notify>();
  std::shared_ptr<std::atomic<bool>> shutdown_ = std::make_shared<std::atomic<bool>>(false);
  rt::Mutex<State> state_;
  std::shared_ptr<ByteBudget> byte_budget_;
  std::mutex test_failure_mutex_;
  std::optional<std::pair<PluginHttpStreamOwner, PluginHttpStreamError>> test_failure_;
};

}  // namespace ow::daemon::plugin_http_streams
