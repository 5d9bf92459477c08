// One conversation entry (a card of the conversation), as the reducers make it and the card
// list reads it. The variants are named; `EntryKind` gives each its number in declaration
// order. A runtime note is a system event whose event type is a `NoteKind`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <chrono>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "core/content/content_block.hpp"
#include "core/message/compaction_records.hpp"
#include "core/message/system_reminder.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/tool/tool_result.hpp"

namespace ow::cli::tui {

// The note kinds of runtime notes. Where a value is fixed elsewhere it is that value;
// the others fill the gaps and only need to differ.
enum class NoteKind : std::uint8_t {
  stream_gap = 0,
  malformed_frame = 1,
  facet_switched = 2,
  context_cleared = 3,  // shown as a context-clear card; also the clear-marker note kind
  model_switched = 4,
  monitor_switched = 5,
  title_fallback = 6,
  session_rewound = 7,
  extension_notice = 8,
  interrogative_pending = 9,
  mcp_connected = 10,
  mcp_disconnected = 11,
  mcp_reconnecting = 12,
  mcp_disabled = 13,
  compaction_boundary = 14,  // a provider's own compaction point in a sub-agent's history
  caution = 17,
  notice = 18,
  daemon_link = 19,
  failure = 20,
};

bool is_mcp_note_kind(NoteKind kind) noexcept;

// The tools whose cards show a file change (and start expanded when the view says so).
bool is_file_edit_tool(std::string_view name) noexcept;

namespace entry {

// A skill, file or sub-agent a prompt referenced, as a reload from history shows it.
struct PromptReference {
  std::string label;  // "skill", "file" or "subagent"
  std::string name;   // the skill's or sub-agent's name, or the file's path
  std::optional<std::string> second;  // a file's second text
  friend bool operator==(const PromptReference&, const PromptReference&) = default;
};
struct UserPrompt {
  std::string text;
  std::vector<PromptReference> references{};
  friend bool operator==(const UserPrompt&, const UserPrompt&) = default;
};
struct AssistantMessage {
  std::vector<core::ContentBlock> blocks;
  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};
struct AssistantError {
  std::string message;
  friend bool operator==(const AssistantError&, const AssistantError&) = default;
};
struct ToolCall {
  std::string call_id;
  std::string tool_name;
  std::optional<std::string> input;  // JSON text
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
struct ToolResult {
  std::string call_id;
  std::string output;
  std::optional<std::string> detail;  // the live display's text, when the tool left one
  std::optional<std::string> write_target;
  bool is_error = false;
  // The live display the tool left, or the result's content when it is not plain text (plain
  // text stays in `output` alone: a result may be megabytes).
  std::optional<core::ToolLiveDisplayContent> display;
  bool has_content = false;  // the result carried content; its text is `output`
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};
struct SystemEvent {
  NoteKind event_type = NoteKind::notice;
  std::string text;
  friend bool operator==(const SystemEvent&, const SystemEvent&) = default;
};
struct ContextClear {
  std::optional<std::string> plan_file;
  std::optional<std::string> text;
  friend bool operator==(const ContextClear&, const ContextClear&) = default;
};
struct AgentInstructions {
  std::vector<std::string> paths;
  std::optional<core::PromptId> prompt_id;  // the prompt that loaded them, none before any prompt
  friend bool operator==(const AgentInstructions&, const AgentInstructions&) = default;
};
// What a compaction carried over into the new context, as its card lists it: the todos whole,
// files and instruction files by path and size.
struct CompactionReattachment {
  struct File {
    std::string path;
    std::uint64_t size = 0;
    friend bool operator==(const File&, const File&) = default;
  };
  struct Image {
    std::string path;
    std::string media_type;
    std::uint64_t size = 0;
    friend bool operator==(const Image&, const Image&) = default;
  };
  std::vector<core::TodoSnapshot> todos;
  std::vector<File> files;
  std::vector<Image> images;
  std::vector<std::string> referenced_paths;
  std::vector<File> agents_md;
  std::vector<std::string> other_agents_md;
  friend bool operator==(const CompactionReattachment&, const CompactionReattachment&) = default;
};
CompactionReattachment compaction_reattachment(const core::ReattachmentState& state);

struct CompactionMarker {
  using Instant = std::chrono::steady_clock::time_point;
  std::string compaction_id;
  std::string text;  // the summary
  bool running = false;
  std::string state;   // running, completed, retrying, cancelled or failed
  std::string detail;  // the error, reason or retry text
  // When the run started and ended on this machine's clock; a marker rebuilt from history alone
  // has neither.
  std::optional<Instant> started_at;
  std::optional<Instant> ended_at;
  CompactionReattachment reattachment;
  std::optional<std::string> continuation_prompt;
  std::optional<std::string> outcome;
  friend bool operator==(const CompactionMarker&, const CompactionMarker&) = default;
};
// The marker's state as its card shows it: 0 summarizing, 1 summarized with timing, 2 summarized
// without timing, 3 cancelled, 4 failed.
std::uint8_t compaction_state_byte(const CompactionMarker& marker) noexcept;
struct SystemReminder {
  std::string display_name;
  core::SystemReminderReason reason;  // with its data, as the live stream and history carry it
  std::string key;
  std::string body;
  friend bool operator==(const SystemReminder&, const SystemReminder&) = default;
};
// A decision of the autonomous permission classifier, kept as the card reads it.
struct PermissionClassification {
  std::string call_id;
  std::uint8_t decision = 0;        // 0 allow, 1 unsure, 2 deny
  std::string subject;              // the shell command, else the tool's name
  std::uint8_t risk = 4;            // 0 low .. 3 critical, 4 not given
  std::uint8_t permissiveness = 4;  // 0 unknown .. 3 high, 4 not given
  std::optional<std::string> explanation;
  std::optional<std::string> subagent;
  friend bool operator==(const PermissionClassification&, const PermissionClassification&) = default;
};
struct SilentSystemEvent {
  std::string text;
  friend bool operator==(const SilentSystemEvent&, const SilentSystemEvent&) = default;
};
struct SubagentSpawn {
  std::string handle;
  std::string subagent_type;
  std::string model;
  std::string emitted_at;
  friend bool operator==(const SubagentSpawn&, const SubagentSpawn&) = default;
};
struct SubagentCompletion {
  std::string handle;
  std::uint8_t outcome = 4;  // 0 success, 1 failure, 2 cancelled, 3 salvaged, 4 unknown
  std::string summary;
  std::string emitted_at;
  friend bool operator==(const SubagentCompletion&, const SubagentCompletion&) = default;
};
struct SubagentFailover {
  std::string handle;
  std::string group;          // the model group
  std::string from_selector;  // the model it failed on
  std::string to_selector;
  std::uint8_t state = 0;
  friend bool operator==(const SubagentFailover&, const SubagentFailover&) = default;
};
struct PluginCard {
  std::string plugin;
  std::string markdown;
  std::string id;
  std::string emitted_at;
  bool durable = false;  // a card that is not durable is a transient note
  bool from_history = false;  // made from a history item, not from the live event
  friend bool operator==(const PluginCard&, const PluginCard&) = default;
};
// The goal driver's budget at the time of a goal card: the maxima (absent: no limit; a present
// 0 switches agent resumes off) and what the goal has used.
struct GoalCardLimits {
  std::optional<std::uint64_t> max_agent_resumes_per_goal;
  std::optional<std::uint64_t> max_continuations_per_goal;
  std::uint32_t agent_resumes_used = 0;
  std::uint32_t continuations_used = 0;
  friend bool operator==(const GoalCardLimits&, const GoalCardLimits&) = default;
};
struct GoalStatus {
  std::string goal_id;
  std::string status;  // the headline
  std::string text;    // the message
  bool pending = false;
  bool repeat = false;
  std::optional<std::string> lifecycle;
  std::uint8_t status_kind = 0;  // 0: the message is shown
  std::optional<GoalCardLimits> limits;
  friend bool operator==(const GoalStatus&, const GoalStatus&) = default;
};
struct SymlinkWarning {
  std::string path;
  std::string description;
  friend bool operator==(const SymlinkWarning&, const SymlinkWarning&) = default;
};
struct SkillLoadWarning {
  std::string path;
  std::string description;
  friend bool operator==(const SkillLoadWarning&, const SkillLoadWarning&) = default;
};
struct ConfigPrecedenceWarning {
  std::string path;
  std::string message;
  friend bool operator==(const ConfigPrecedenceWarning&, const ConfigPrecedenceWarning&) = default;
};
struct ProviderNotice {
  std::string provider;
  std::string code;
  std::string message;
  bool cached_models_available = false;
  friend bool operator==(const ProviderNotice&, const ProviderNotice&) = default;
};
struct FeedbackSent {
  std::string feedback_id;  // the reference ID
  std::string text;
  friend bool operator==(const FeedbackSent&, const FeedbackSent&) = default;
};
// How a feedback submission ended when it needs the developer's attention.
struct FeedbackDelivery {
  enum class Outcome : std::uint8_t { submitted, not_sent, unconfirmed };
  std::string feedback_id;
  std::string text;  // the reason when not sent
  Outcome outcome = Outcome::submitted;
  std::optional<base::Uuid> reference;  // when unconfirmed
  friend bool operator==(const FeedbackDelivery&, const FeedbackDelivery&) = default;
};
struct CacheWarmResult {
  std::string model;
  std::optional<std::string> error_category;
  std::optional<std::string> source_subagent_handle;
  std::optional<std::uint32_t> cached_tokens;
  std::string outcome;
  friend bool operator==(const CacheWarmResult&, const CacheWarmResult&) = default;
};
struct CacheWarmPaused {
  std::string model;
  std::optional<std::string> source_subagent_handle;
  std::uint32_t refreshes_completed = 0;
  std::string reason;
  friend bool operator==(const CacheWarmPaused&, const CacheWarmPaused&) = default;
};
// A command the developer ran in the session's shell, with what it printed.
struct LocalCommand {
  std::string command;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;   // none: a signal ended it
  bool shared = false;                     // the agent sees it on its next turn
  friend bool operator==(const LocalCommand&, const LocalCommand&) = default;
};
struct SessionExported {
  std::string path;
  std::string text;
  friend bool operator==(const SessionExported&, const SessionExported&) = default;
};

}  // namespace entry

enum class EntryKind : std::uint8_t {
  UserPrompt, AssistantMessage, AssistantError, ToolCall, ToolResult, SystemEvent, ContextClear,
  AgentInstructions, CompactionMarker, SystemReminder, PermissionClassification, SilentSystemEvent,
  SubagentSpawn, SubagentCompletion, SubagentFailover, PluginCard, GoalStatus, SymlinkWarning,
  SkillLoadWarning, ConfigPrecedenceWarning, ProviderNotice, FeedbackSent, FeedbackDelivery,
  CacheWarmResult, CacheWarmPaused, LocalCommand, SessionExported,
};

// Special members out of line: a variant of 27 kinds is costly to instantiate in every file.
struct ConversationEntry {
  using Variant =
      std::variant<entry::UserPrompt, entry::AssistantMessage, entry::AssistantError, entry::ToolCall,
                   entry::ToolResult, entry::SystemEvent, entry::ContextClear, entry::AgentInstructions,
                   entry::CompactionMarker, entry::SystemReminder, entry::PermissionClassification,
                   entry::SilentSystemEvent, entry::SubagentSpawn, entry::SubagentCompletion,
                   entry::SubagentFailover, entry::PluginCard, entry::GoalStatus, entry::SymlinkWarning,
                   entry::SkillLoadWarning, entry::ConfigPrecedenceWarning, entry::ProviderNotice,
                   entry::FeedbackSent, entry::FeedbackDelivery, entry::CacheWarmResult, entry::CacheWarmPaused,
                   entry::LocalCommand, entry::SessionExported>;
  Variant v;

  ConversationEntry() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, ConversationEntry> &&
             std::is_constructible_v<Variant, T &&>)
  ConversationEntry(T&& alternative) : v(std::forward<T>(alternative)) {}  // NOLINT: implicit by design
  ConversationEntry(const ConversationEntry&);
  ConversationEntry(ConversationEntry&&) noexcept;
  ConversationEntry& operator=(const ConversationEntry&);
  ConversationEntry& operator=(ConversationEntry&&) noexcept;
  ~ConversationEntry();

  EntryKind kind() const noexcept { return static_cast<EntryKind>(v.index()); }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&v);
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&v);
  }
  // A runtime note: the system-event card that holds a note kind and a text.
  const entry::SystemEvent* runtime_note() const noexcept { return get_if<entry::SystemEvent>(); }

  friend bool operator==(const ConversationEntry&, const ConversationEntry&);
};

std::string_view entry_kind_name(EntryKind kind) noexcept;
std::string debug_string(const ConversationEntry& entry);

}  // namespace ow::cli::tui
