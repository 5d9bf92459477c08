// Bodies of the feedback routes: the report with its attachments, the relay's outcome, and
// the daemon log's metadata shown before the log is offered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/record/decl.hpp"

namespace ow::core {

// Written as canonical padded standard base64.
struct FeedbackAttachmentBytes {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const FeedbackAttachmentBytes&, const FeedbackAttachmentBytes&) = default;
};
OW_RL_DECLARE(FeedbackAttachmentBytes);

struct FeedbackAttachmentV1 {
  std::string filename;
  std::string content_type;
  FeedbackAttachmentBytes data;
  friend bool operator==(const FeedbackAttachmentV1&, const FeedbackAttachmentV1&) = default;
};
OW_RL_DECLARE(FeedbackAttachmentV1);

struct FeedbackReportRequestV1 {
  std::string text;
  std::optional<FeedbackAttachmentV1> tui_log;
  std::vector<FeedbackAttachmentV1> screenshots;   // always written
  std::vector<FeedbackAttachmentV1> diagnostics;   // omitted when empty
  bool daemon_log_selected = false;
  std::optional<std::string> correlation_id;
  friend bool operator==(const FeedbackReportRequestV1&, const FeedbackReportRequestV1&) = default;
};
OW_RL_DECLARE(FeedbackReportRequestV1);

// The closed twin of the three outcomes this version knows.
struct KnownFeedbackReportOutcome {
  struct Submitted {
    std::string event_id;
    friend bool operator==(const Submitted&, const Submitted&) = default;
  };
  struct DeliveryUnconfirmed {
    std::string event_id;
    friend bool operator==(const DeliveryUnconfirmed&, const DeliveryUnconfirmed&) = default;
  };
  struct NotSent {
    std::string reason;
    friend bool operator==(const NotSent&, const NotSent&) = default;
  };
  std::variant<Submitted, DeliveryUnconfirmed, NotSent> v;
  friend bool operator==(const KnownFeedbackReportOutcome&, const KnownFeedbackReportOutcome&) = default;
};
OW_RL_DECLARE(KnownFeedbackReportOutcome);

// Open: an outcome type this reader does not know reads as Unknown holding the type text
// (its other members are dropped).
struct FeedbackReportOutcomeV1 {
  using Submitted = KnownFeedbackReportOutcome::Submitted;
  using DeliveryUnconfirmed = KnownFeedbackReportOutcome::DeliveryUnconfirmed;
  using NotSent = KnownFeedbackReportOutcome::NotSent;
  struct Unknown {
    std::string kind;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  std::variant<Submitted, DeliveryUnconfirmed, NotSent, Unknown> v;
  friend bool operator==(const FeedbackReportOutcomeV1&, const FeedbackReportOutcomeV1&) = default;
};
OW_RL_DECLARE(FeedbackReportOutcomeV1);

struct FeedbackReportResponseV1 {
  FeedbackReportOutcomeV1 outcome;
  std::vector<std::string> attachments;   // tui_log, screenshots, diagnostics, daemon log
  friend bool operator==(const FeedbackReportResponseV1&, const FeedbackReportResponseV1&) = default;
};
OW_RL_DECLARE(FeedbackReportResponseV1);

inline constexpr std::uint64_t kFeedbackDaemonLogTailCap = 5'242'880;

struct FeedbackDaemonLogMetaV1 {
  std::string filename;   // "daemon.log" when the path has no last component
  std::uint64_t byte_length = 0;
  std::uint64_t tail_cap_bytes = kFeedbackDaemonLogTailCap;
  friend bool operator==(const FeedbackDaemonLogMetaV1&, const FeedbackDaemonLogMetaV1&) = default;
};
OW_RL_DECLARE(FeedbackDaemonLogMetaV1);

}  // namespace ow::core
