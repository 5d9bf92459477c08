#include "daemon/service_manager/output_matcher.hpp"

#include <limits>
#include <vector>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::service_manager {

namespace {

constexpr std::string_view kMatcherTarget = "ostrawind_daemon::service_manager";

std::uint32_t matcher_saturating_add(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

}  // namespace

core::ServiceOutputStream stream_of(int number) {
  switch (number) {
    case 0: return core::ServiceOutputStream::Stdout;
    case 1: return core::ServiceOutputStream::Stderr;
    default: return core::ServiceOutputStream::Unknown;
  }
}

std::string_view stream_name(core::ServiceOutputStream stream) {
  switch (stream) {
    case core::ServiceOutputStream::Stdout: return "stdout";
    case core::ServiceOutputStream::Stderr: return "stderr";
    default: return "unknown";
  }
}

bool NotificationRateLimiter::allow(rt::Instant now) {
  const rt::Duration elapsed = now > window_start_ ? now - window_start_ : rt::Duration::zero();
  if (elapsed >= kWindow) {
    window_start_ = now;
    count_ = 0;
  }
  return count_ < kMaxPerWindow;
}

void SharedRateLimit::add_suppressed(std::uint32_t n) { suppressed = matcher_saturating_add(suppressed, n); }

std::shared_ptr<SharedRateLimit> shared_rate_limiter(rt::Clock& clock) {
  return std::make_shared<SharedRateLimit>(clock.now());
}

std::pair<MatchSender, MatchReceiver> notifier_channel() {
  return rt::mpsc::channel<MatchedLine>(kNotifierChannelCapacity);
}

OutputMatchForwarder::OutputMatchForwarder(int stream, std::string pattern, MatchSender sender,
                                           std::shared_ptr<SharedRateLimit> shared)
    : stream_(stream_of(stream)), pattern_(std::move(pattern)), sender_(std::move(sender)), shared_(std::move(shared)) {}

void OutputMatchForwarder::reset_line() {
  window_.clear();
  line_.clear();
  matched_ = truncated_ = pending_cr_ = false;
}

void OutputMatchForwarder::append(char byte) {
  if (line_.size() >= kMatchedLineBytes) {
    truncated_ = true;
  } else {
    line_.push_back(byte);
  }
}

MatchedLine OutputMatchForwarder::message() const {
  MatchedLine m;
  m.line = base::utf8_lossy(line_);
  if (truncated_) m.line += kTruncatedMarker;
  m.truncated = truncated_;
  m.stream = stream_;
  return m;
}

void OutputMatchForwarder::feed(std::string_view bytes) {
  std::vector<MatchedLine> collected;
  const std::size_t keep = pattern_.empty() ? 0 : pattern_.size() - 1;
  for (const char byte : bytes) {
    if (byte == '\n') {
      if (matched_) collected.push_back(message());
      reset_line();
      continue;
    }
    if (pending_cr_) {
      pending_cr_ = false;
      append('\r');
    }
    if (byte == '\r') {
      pending_cr_ = true;
    } else {
      append(byte);
    }
    if (!matched_ && !pattern_.empty()) {
      // The window holds the line's last (length - 1) bytes, so a pattern split across reads
      // of one line still matches, while nothing is kept beyond the pattern's size.
      if (window_.size() + 1 >= pattern_.size() &&
          std::string_view(window_).substr(window_.size() - keep) == std::string_view(pattern_).substr(0, keep) &&
          byte == pattern_.back())
        matched_ = true;
      window_.push_back(byte);
      if (window_.size() > keep) window_.erase(0, window_.size() - keep);
    }
  }
  send(collected);
}

void OutputMatchForwarder::send(std::vector<MatchedLine>& out) {
  for (MatchedLine& m : out) {
    auto sent = sender_.try_send(std::move(m));
    if (sent) continue;
    dropped_ = matcher_saturating_add(dropped_, 1);
    {
      std::lock_guard lock(shared_->mutex);
      shared_->add_suppressed(1);
    }
    // With the notifier gone nothing will read again: stop matching, keep counting.
    if (sent.error().is_closed()) pattern_.clear();
  }
}

void OutputMatchForwarder::finish() {
  if (pending_cr_) {
    pending_cr_ = false;
    append('\r');
  }
  std::vector<MatchedLine> last;
  if (matched_) last.push_back(message());
  reset_line();
  send(last);
  if (dropped_ != 0) {
    OW_LOG_WARN(kMatcherTarget,
                "service output matcher channel full or closed; matching lines were accounted in the suppression summary",
                {"stream", stream_name(stream_)}, {"dropped", dropped_});
  }
}

namespace {

rt::Task<void> send_summary(const NotificationSink& sink, const std::string& service_name, std::uint32_t count) {
  core::NotificationType type{core::NotificationType::ServiceOutputSuppressed{service_name, count}};
  std::string no_text;
  rt::Task<void> sent = sink(std::move(type), std::move(no_text));
  co_await std::move(sent);
}

std::uint32_t take_suppressed(SharedRateLimit& shared) {
  const std::uint32_t n = shared.suppressed;
  shared.suppressed = 0;
  return n;
}

}  // namespace

rt::Task<void> run_output_notifier(std::string service_name, MatchReceiver receiver,
                                   std::shared_ptr<SharedRateLimit> shared, NotificationSink sink, rt::Clock& clock) {
  rt::Instant deadline = clock.now() + NotificationRateLimiter::kWindow;
  for (;;) {
    auto woke = co_await rt::select_biased(receiver.on_recv(), rt::on_deadline(clock, deadline));
    std::uint32_t summary = 0;
    std::optional<MatchedLine> line;
    if (woke.index() == 1) {
      deadline += NotificationRateLimiter::kWindow;
      std::lock_guard lock(shared->mutex);
      if (shared->suppressed != 0 && shared->limiter.allow(clock.now())) {
        summary = take_suppressed(*shared);
        shared->limiter.count_one();
      }
    } else {
      std::optional<MatchedLine> received = std::move(std::get<0>(woke));
      if (!received) {
        {
          std::lock_guard lock(shared->mutex);
          summary = take_suppressed(*shared);
        }
        if (summary != 0) co_await send_summary(sink, service_name, summary);
        co_return;
      }
      std::lock_guard lock(shared->mutex);
      if (shared->limiter.allow(clock.now())) {
        summary = take_suppressed(*shared);
        shared->limiter.count_one();
        line = std::move(received);
      } else {
        shared->add_suppressed(1);
      }
    }
    if (summary != 0) co_await send_summary(sink, service_name, summary);
    if (line) {
      std::string text = line->line;
      core::NotificationType type{
          core::NotificationType::ServiceOutput{service_name, line->stream, std::move(line->line), line->truncated}};
      rt::Task<void> sent = sink(std::move(type), std::move(text));
      co_await std::move(sent);
    }
  }
}

}  // namespace ow::daemon::service_manager
