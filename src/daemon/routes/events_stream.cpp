#include "daemon/routes/events_stream.hpp"

#include <fmt/format.h>

#include "base/record/api.hpp"
#include "core/wire/status_bodies.hpp"

namespace ow::daemon::routes {

void SubscriberGuard::release() noexcept {
  if (!counter_) return;
  std::uint64_t current = counter_->load();
  while (current > 0 && !counter_->compare_exchange_weak(current, current - 1)) {
  }
  counter_.reset();
}

std::expected<SubscriberGuard, std::uint64_t> admit_subscriber(std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                                               std::uint64_t cap) {
  std::uint64_t current = counter->load();
  for (;;) {
    if (current >= cap) return std::unexpected(current);
    // On failure `current` holds the value another request left; the cap is checked again.
    if (counter->compare_exchange_weak(current, current + 1)) return SubscriberGuard(std::move(counter));
  }
}

httpd::Response too_many_connections_response(std::uint64_t current, std::uint64_t cap) {
  core::ErrorBody body;
  body.code = "too_many_connections";
  body.message = fmt::format("SSE subscriber cap of {} reached (currently {})", cap, current);
  return httpd::Response::json(503, rl::to_json(body));
}

std::string sse_frame(std::optional<std::string_view> id, std::string_view json) {
  std::string frame;
  frame.reserve(json.size() + (id ? id->size() + 5 : 0) + 8);
  if (id) frame.append("id: ").append(*id).push_back('\n');
  frame.append("data: ").append(json).append("\n\n");
  return frame;
}

}  // namespace ow::daemon::routes
