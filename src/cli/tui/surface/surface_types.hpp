// What the conversation surface reads of the interface state: the card kinds, one derived
// card position (`CardSlot`) and the borrowed, read-only `ConversationView` every derivation,
// card and fingerprint works from. A view lives no longer than the state it borrows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/state/app_state.hpp"
#include "cli/tui/state/card_key.hpp"
#include "cli/tui/state/conversation_entry.hpp"
#include "core/ids/uuid_ids.hpp"

namespace ow::cli::tui {

enum class CardKind : std::uint8_t {
  UserPrompt = 0,
  AgentResponse = 1,
  AgentInstructions = 2,
  AgentTurnStatus = 3,
  Tool = 4,
  SystemEvent = 5,
  SystemReminder = 6,
  Subagent = 7,
  CompactionMarker = 8,
  ContextClear = 9,
  InFlightResponse = 10,
  PluginCard = 11,
  GoalStatus = 12,
  SymlinkWarning = 13,
  SkillLoadWarning = 14,
  ConfigPrecedenceWarning = 15,
  ProviderNotice = 16,
  FeedbackSent = 17,
  FeedbackDelivery = 18,
  ModelOptions = 19,
  LspStatus = 20,
  LocalCommand = 21,
  CacheWarmResult = 22,
  CacheWarmPaused = 23,
};

constexpr std::uint8_t to_byte(CardKind kind) noexcept { return static_cast<std::uint8_t>(kind); }
static_assert(to_byte(CardKind::Tool) == kToolCardKind);

// Cards that move or change every frame: never anchors, never cached between frames.
bool is_volatile_kind(CardKind kind) noexcept;

enum class CardLifecycle : std::uint8_t { Static = 0, InProgress = 1, Succeeded = 2, Failed = 3, Cancelled = 4 };

// One derived card position, copied by value.
struct CardSlot {
  static constexpr std::uint64_t kSideItem = 0, kAnchored = 1, kEndMarker = 2;

  std::uint64_t anchor = kAnchored;
  std::uint64_t entry_index = 0;
  std::uint64_t group_end_anchor = 0;
  std::uint64_t group_end_index = 0;
  std::uint64_t has_record = 0;
  std::uint64_t record_id = 0;
  std::optional<std::uint32_t> range_start;
  std::optional<std::uint32_t> range_end;
  std::uint16_t segment_is_thinking = 0;
  std::uint16_t thinking_ordinal = 0;
  std::optional<core::PromptId> turn_id;
  std::uint8_t thinking_flag = 2;  // 1 thinking, 0 text, 2 not a segment
  std::uint8_t sub = 4;            // tool slots: 4 a single call, else the group category
  CardKind kind = CardKind::UserPrompt;

  bool anchored() const noexcept { return anchor == kAnchored; }
  friend bool operator==(const CardSlot&, const CardSlot&) = default;
};

// A side record placed among the cards (model options, language-server status).
struct SideRecord {
  std::uint64_t anchor_position = 0;
  std::uint64_t record_id = 0;
  const CardAnchoredItem* item = nullptr;  // the record as the state keeps it
  friend bool operator==(const SideRecord&, const SideRecord&) = default;
};

// The two derivation options, from the display flags `show-all-thinking-blocks` and
// `show-system-reminders`.
struct DeriveOptions {
  bool show_thinking = false;
  bool show_all_reminders = false;
  friend bool operator==(const DeriveOptions&, const DeriveOptions&) = default;
};

// Per tool-use id: the entry index and stamp of its first result, or only a registration.
struct ToolResultStamp {
  std::uint64_t entry_index = 0;
  std::uint64_t content_hash = 0;
  std::optional<std::uint8_t> status;
  std::uint32_t stamp = 0;
  friend bool operator==(const ToolResultStamp&, const ToolResultStamp&) = default;
};
using ToolResultStamps = std::map<std::string, std::optional<ToolResultStamp>, std::less<>>;

struct AnimationContext;

struct ConversationView {
  // A history snapshot replaces the entries: its revision starts a new epoch.
  std::optional<std::uint64_t> stamp_epoch;
  std::uint32_t clear_generation = 0;
  std::span<const ConversationEntry> entries;
  const std::map<std::size_t, std::vector<std::uint64_t>>* thinking_durations = nullptr;
  std::vector<SideRecord> model_options_records;
  std::vector<SideRecord> lsp_status_records;
  std::span<const CardMeta> entry_models;
  // The owning prompt of an entry, where one was recorded with it.
  std::span<const std::optional<CardId>> entry_prompt_ids;
  const std::map<core::PromptId, TurnTimer>* turn_statuses = nullptr;
  const std::map<core::PromptId, TurnOutcomeRecord>* turn_outcomes = nullptr;
  const std::optional<TextSelection>* selection = nullptr;
  const InFlightTurn* in_flight = nullptr;
  std::string_view current_model;
  // The project directory: instruction files under it are shown relative to it.
  std::string_view base_directory;
  std::uint64_t history_generation = 0;  // cards_revision
  std::uint64_t render_generation = 0;   // view_revision
  std::uint64_t turn_generation = 0;     // turn_timers_revision
  std::uint64_t theme_generation = 0;    // theme_revision
  const CardExpansion* expansion_state = nullptr;
  std::array<std::uint8_t, 2> display_flags{};
  const std::optional<CardKey>* focused = nullptr;
  bool expand_file_edits = false;  // file-editing tool cards start expanded
  bool collapse_classifier_details = true;  // classifier decisions fold their details
  // The call ids of questions asked again after a rewind.
  const std::set<std::string>* reasked_call_ids = nullptr;
  // What the turn footers read while a turn waits or retries.
  const std::map<core::PromptId, BackoffWait>* backoff_waits = nullptr;
  const std::map<core::PromptId, std::string>* backoff_error_types = nullptr;
  const std::map<core::PromptId, std::string>* backoff_error_summaries = nullptr;
  const std::map<core::PromptId, RetiredProviderWait>* canceled_retry_waits = nullptr;
  const std::optional<core::MainProviderWaitSnapshot>* main_provider_wait = nullptr;
  // The frame's clock readings, set by the caller that draws the frame; the footers read the
  // clocks themselves when they are absent.
  std::optional<rt::Instant> now;
  std::optional<base::Timestamp> utc_now;
  // The render loop's running card animations, when it draws the frame with them.
  const AnimationContext* animations = nullptr;

  // Read by the revisions and fingerprints.
  const std::map<core::PromptId, std::vector<PromptAttachment>>* prompt_attachments = nullptr;
  const std::map<core::PromptId, std::uint64_t>* prompt_stamps = nullptr;
  const std::map<std::string, ToolResultRef>* result_stamps_by_call_id = nullptr;  // the second table
  const ToolResultStamps* tool_result_stamps = nullptr;  // absent until the surface builds one
  std::shared_ptr<const SubagentCardPrompts> subagent_prompts;
  const std::map<std::size_t, std::string>* card_index_marks = nullptr;

  static ConversationView from_app_state(const AppState& state);
  // A sub-agent's conversation in the jobs viewer: its own entries, tables, revisions,
  // expansion and focus, with the interface's theme and display settings.
  static ConversationView for_subagent(const SubagentViewState& subagent, const AppState& state);

  const ConversationEntry* entry(std::uint64_t index) const noexcept {
    return index < entries.size() ? &entries[static_cast<std::size_t>(index)] : nullptr;
  }
  // The recorded owning prompt of an entry, or none.
  std::optional<core::PromptId> entry_prompt_id(std::uint64_t index) const noexcept;
  bool turn_known(const core::PromptId& id) const noexcept;
  bool is_expanded(const CardKey& key) const noexcept;
};

}  // namespace ow::cli::tui
