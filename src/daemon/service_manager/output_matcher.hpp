// Matching a service's output lines against a literal: one forwarder per stream cuts the bytes
// into lines as they are read and hands the matching ones to the service's notifier, which turns
// them into notifications under a limit shared by every service of the session, and reports
// what the limit (or a full channel) held back as one summary.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/goal/notification.hpp"
#include "rt/clock.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"

namespace ow::daemon::service_manager {

inline constexpr std::size_t kMatchedLineBytes = 512;
inline constexpr std::size_t kNotifierChannelCapacity = 64;
inline constexpr std::string_view kTruncatedMarker = "…[truncated]";

struct MatchedLine {
  std::string line;
  bool truncated = false;
  core::ServiceOutputStream stream = core::ServiceOutputStream::Unknown;
};

// Stream numbers as the process layer gives them: 0 standard output, 1 standard error.
core::ServiceOutputStream stream_of(int number);
std::string_view stream_name(core::ServiceOutputStream stream);

class NotificationRateLimiter {
 public:
  explicit NotificationRateLimiter(rt::Instant start) : window_start_(start) {}
  // Opens a new window once the current one has run out; whether one more may go out now. The
  // caller raises the count when it sends.
  bool allow(rt::Instant now);
  void count_one() { ++count_; }

  static constexpr std::chrono::seconds kWindow{10};
  static constexpr std::uint32_t kMaxPerWindow = 5;

 private:
  rt::Instant window_start_;
  std::uint32_t count_ = 0;
};

// One per session: every service's notifier counts against the same limiter.
struct SharedRateLimit {
  explicit SharedRateLimit(rt::Instant start) : limiter(start) {}
  std::mutex mutex;
  NotificationRateLimiter limiter;
  std::uint32_t suppressed = 0;   // saturating
  void add_suppressed(std::uint32_t n);
};
std::shared_ptr<SharedRateLimit> shared_rate_limiter(rt::Clock& clock);

using MatchSender = rt::mpsc::Sender<MatchedLine>;
using MatchReceiver = rt::mpsc::Receiver<MatchedLine>;
std::pair<MatchSender, MatchReceiver> notifier_channel();

class OutputMatchForwarder {
 public:
  OutputMatchForwarder(int stream, std::string pattern, MatchSender sender, std::shared_ptr<SharedRateLimit> shared);
  // Bytes as read; never waits on the channel.
  void feed(std::string_view bytes);
  // Once at the end of the stream: a matching unterminated line still goes out.
  void finish();
  std::uint32_t dropped() const { return dropped_; }

 private:
  void append(char byte);
  void reset_line();
  void send(std::vector<MatchedLine>& out);
  MatchedLine message() const;

  core::ServiceOutputStream stream_;
  std::string pattern_;
  std::string window_;
  std::string line_;
  bool matched_ = false;
  bool truncated_ = false;
  bool pending_cr_ = false;
  MatchSender sender_;
  std::shared_ptr<SharedRateLimit> shared_;
  std::uint32_t dropped_ = 0;
};

// Where a notifier's notifications go: the payload and the output text it quotes.
using NotificationSink = std::function<rt::Task<void>(core::NotificationType, std::string)>;

// Runs until both forwarders are gone; then reports what is still held back, unasked.
rt::Task<void> run_output_notifier(std::string service_name, MatchReceiver receiver,
                                   std::shared_ptr<SharedRateLimit> shared, NotificationSink sink, rt::Clock& clock);

}  // namespace ow::daemon::service_manager
