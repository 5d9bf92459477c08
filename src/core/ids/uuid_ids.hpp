// Identifiers over one UUID each (prompts, compactions, notifications, interrogatives,
// pending turn inputs, interface leases). Distinct types over the same representation,
// minted as version 7 UUIDs that increase in mint order within the process.
#pragma once

#include <compare>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/record/decl.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"

namespace ow::core {

template <class Tag>
class UuidId {
 public:
  UuidId() = default;
  explicit UuidId(const base::Uuid& uuid) : uuid_(uuid) {}

  static UuidId new_v7() { return UuidId(base::new_uuid_v7()); }
  // For work that belongs to no user prompt, such as loading extensions.
  static UuidId synthetic_for_extension_load()
    requires Tag::kIsPrompt
  {
    return new_v7();
  }
  // 32 hex digits, the hyphenated form, that form in braces, or its URN; either case.
  static std::expected<UuidId, base::UuidError> parse(std::string_view text) {
    auto uuid = OW_TRY(base::parse_uuid(text));
    return UuidId(uuid);
  }

  const base::Uuid& uuid() const { return uuid_; }
  // 36 lower-case characters, 8-4-4-4-12.
  std::string to_string() const { return uuid_.to_string(); }

  friend bool operator==(const UuidId&, const UuidId&) = default;
  friend auto operator<=>(const UuidId&, const UuidId&) = default;

 private:
  base::Uuid uuid_;
};

template <class Tag>
const rl::TypeOps& ow_rl_ops(rl::tag_t<UuidId<Tag>>);

struct PromptTag {
  static constexpr bool kIsPrompt = true;
  static constexpr const char* kName = "PromptId";
  static constexpr const char* kDescription =
      "Identifier for a single prompt (user turn) inside a session.\n"
      "\n"
      "A session can process many prompts sequentially; each `DaemonEvent`\n"
      "describing model output (`ContentBlockStart`, `ContentBlockDelta`,\n"
      "`ContentBlockStop`, `MessageStart`, `MessageComplete`, `ModelError`)\n"
      "carries the `PromptId` it belongs to so subscribers that connect\n"
      "mid-turn can tell which frames cohere.";
};
struct CompactionTag {
  static constexpr bool kIsPrompt = false;
  static constexpr const char* kName = "CompactionId";
  static constexpr const char* kDescription = "Identifier for a single compaction operation within a session.";
};
struct NotificationTag {
  static constexpr bool kIsPrompt = false;
  static constexpr const char* kName = "NotificationId";
  static constexpr const char* kDescription =
      "Identifier for a single notification in the per-session notification queue.";
};
struct InterrogativeTag {
  static constexpr bool kIsPrompt = false;
  static constexpr const char* kName = "InterrogativeId";
  static constexpr const char* kDescription =
      "Identifier for a single interrogative (agent question) within a session.";
};
struct PendingTurnInputTag {
  static constexpr bool kIsPrompt = false;
  static constexpr const char* kName = "PendingTurnInputId";
  static constexpr const char* kDescription =
      "Identifier for one daemon-accepted pending input submission while an agent\n"
      "turn is already running.";
};
struct TuiAttachmentLeaseTag {
  static constexpr bool kIsPrompt = false;
  static constexpr const char* kName = "TuiAttachmentLeaseId";
  static constexpr const char* kDescription = "Identifier for one daemon-minted interactive TUI attachment lease.";
};

using PromptId = UuidId<PromptTag>;
using CompactionId = UuidId<CompactionTag>;
using NotificationId = UuidId<NotificationTag>;
using InterrogativeId = UuidId<InterrogativeTag>;
using PendingTurnInputId = UuidId<PendingTurnInputTag>;
using TuiAttachmentLeaseId = UuidId<TuiAttachmentLeaseTag>;

}  // namespace ow::core

template <class Tag>
struct std::hash<ow::core::UuidId<Tag>> {
  std::size_t operator()(const ow::core::UuidId<Tag>& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.uuid().bytes) h = h * 131 + b;
    return h;
  }
};
