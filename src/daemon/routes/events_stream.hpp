// What both modes of GET /events share: the query, admission under the subscriber cap and the
// guard that gives the place back, the frame format, the keep-alive periods and the
// non-waiting read of a broadcast.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/routes/extract.hpp"
#include "httpd/message.hpp"
#include "rt/broadcast.hpp"
#include "rt/task.hpp"

namespace ow::daemon::routes {

inline constexpr std::uint64_t kSubscriberCap = 16;
inline constexpr std::chrono::milliseconds kDaemonEventKeepAlive{25'000};
inline constexpr std::chrono::milliseconds kSyncKeepAlive{15'000};
inline constexpr std::string_view kEventsTarget = "ostrawind_daemon::routes::events";

struct EventsQuery {
  std::optional<std::string> after;   // present: the ordered sync stream
};
inline constexpr std::array<QueryField<EventsQuery>, 1> kEventsQueryFields{{{"after", &EventsQuery::after, nullptr}}};

// The admission token of one open stream: while it lives the stream holds one place under the
// cap; dropping it gives the place back, leaving a counter of 0 at 0.
class SubscriberGuard {
 public:
  explicit SubscriberGuard(std::shared_ptr<std::atomic<std::uint64_t>> counter) : counter_(std::move(counter)) {}
  SubscriberGuard(SubscriberGuard&& other) noexcept = default;
  SubscriberGuard& operator=(SubscriberGuard&& other) noexcept {
    if (this != &other) {
      release();
      counter_ = std::move(other.counter_);
    }
    return *this;
  }
  SubscriberGuard(const SubscriberGuard&) = delete;
  SubscriberGuard& operator=(const SubscriberGuard&) = delete;
  ~SubscriberGuard() { release(); }

 private:
  void release() noexcept;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// Takes one place by compare-and-swap, or gives the count it read at or above the cap.
std::expected<SubscriberGuard, std::uint64_t> admit_subscriber(std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                               std::uint64_t cap = kSubscriberCap);
// 503, `ErrorBody` "too_many_connections" "SSE subscriber cap of 16 reached (currently {current})".
httpd::Response too_many_connections_response(std::uint64_t current, std::uint64_t cap = kSubscriberCap);

// One server-sent event: "id: <id>\n" when there is an id, then "data: <json>\n\n"; no event line.
std::string sse_frame(std::optional<std::string_view> id, std::string_view json);

// A receiver that fell behind by `missed` values.
struct Lagged {
  std::uint64_t missed = 0;
};
template <class T>
using BroadcastItem = std::variant<T, Lagged>;

// The next value already buffered, or the lag; nothing when the channel is empty or closed.
template <class T>
std::optional<BroadcastItem<T>> try_recv_broadcast(rt::broadcast::Receiver<T>& receiver) {
  auto got = receiver.try_recv();
  if (got) return BroadcastItem<T>(std::in_place_index<0>, std::move(*got));
  if (got.error().kind == rt::broadcast::TryRecvError::Kind::lagged)
    return BroadcastItem<T>(std::in_place_index<1>, Lagged{got.error().skipped});
  return std::nullopt;
}

// Run by a stream's opening between its subscriptions and its replay; tests put a commit or a
// registration there. Empty in the route.
using BetweenSubscribeAndReplay = std::function<rt::Task<void>()>;

}  // namespace ow::daemon::routes
