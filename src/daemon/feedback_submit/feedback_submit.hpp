// Feedback submission: the report becomes one event of the feedback endpoint (a
// Sentry-protocol DSN), its message scrubbed of credentials, its files attachments, each
// report with a hub and client of its own. Also the scrubbers and the log-tail reader, which
// the interface applies to what it collects.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_ops.hpp"
#include "core/wire/feedback_bodies.hpp"
#include "crash_reporting/client.hpp"

namespace ow::daemon::feedback_submit {

inline constexpr std::size_t kLogTailLimit = 5'242'880;
inline constexpr std::uint64_t kAttachmentAggregateLimit = 20'971'520;
inline constexpr std::string_view kDaemonLogTruncatedMarker = "[daemon log truncated to the most recent 5 MiB]\n";
inline constexpr std::chrono::seconds kDeliveryWait{5};

// At most the last `limit` bytes of the file; `marker` in front when its head was cut off.
std::expected<std::string, base::FileError> read_file_tail(const std::filesystem::path& path, std::size_t limit,
                                                           std::string_view marker);

// The bytes decoded as UTF-8 (invalid sequences become U+FFFD), then the seven credential
// patterns replaced with "[REDACTED]" in order.
std::string scrub_feedback_bytes(std::string_view bytes);
std::string scrub_feedback_text(std::string_view bytes);

// The path's last component as text, invalid UTF-8 replaced; "daemon.log" without one.
std::string display_file_name(const std::filesystem::path& path);

// Keeps message, level, tags, fingerprint, release, environment; strips everything that could
// name the user or the machine beyond the os and device contexts.
crash_reporting::Event feedback_before_send(crash_reporting::Event event);

// A hub with its own client (no integrations) and an empty scope.
std::shared_ptr<crash_reporting::Hub> build_feedback_hub(std::shared_ptr<crash_reporting::TransportFactory> transport,
                                                         const std::string& dsn, const std::string& release);

struct FeedbackSubmitError {
  std::uint64_t total = 0;
  std::vector<std::string> names;
  // "feedback attachments exceed the 20971520-byte aggregate limit ({total} bytes): {names}"
  std::string display() const;
};

// OSTRAWIND_FEEDBACK_DSN when set and UTF-8 (even empty), else the built-in DSN.
std::string feedback_dsn();
std::string built_in_feedback_dsn();

// Blocks for up to the delivery wait: call it where blocking is allowed. `submitted` needs the
// endpoint's 2xx; an error answer or a failed connection within the wait is `not_sent`, no
// answer within it `delivery_unconfirmed`.
core::FeedbackReportResponseV1 submit_feedback_report(const core::FeedbackReportRequestV1& request,
                                                      const std::filesystem::path& daemon_log,
                                                      const std::string& session_id);
core::FeedbackReportResponseV1 submit_feedback_report_with_hub(const core::FeedbackReportRequestV1& request,
                                                               const std::filesystem::path& daemon_log,
                                                               const std::string& session_id,
                                                               crash_reporting::Hub& hub,
                                                               std::chrono::milliseconds wait = kDeliveryWait);

}  // namespace ow::daemon::feedback_submit
