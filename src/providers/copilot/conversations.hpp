// The live Copilot conversations of one provider and the decision whether a keyed turn continues
// one of them. A live session takes a turn only when the retained history still extends what it
// consumed and its produced replies come back byte for byte; every other case retires it and a
// new conversation is seeded from the history. Refusal reasons are logged, never returned.
#pragma once

#include "copilot/client.hpp"
#include "copilot/session.hpp"
#include "core/options/copilot_selection.hpp"
#include "providers/copilot/preparation.hpp"
#include "providers/provider.hpp"
#include "rt/mutex.hpp"
#include "rt/task.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ow::providers::copilot {

// The conversation a keyed turn belongs to and the configuration it runs with.
struct ConversationKey {
  std::string account_login;
  std::string model;
  std::string session_id;
  std::string thread_id;
  std::string conversation_id;
  std::vector<std::string> subagent_chain;
  std::string prompt_cache_context;
  std::uint64_t config_digest = 0;
  core::CopilotContextTier context_tier = core::CopilotContextTier::Default;

  friend bool operator==(const ConversationKey&, const ConversationKey&) = default;
  // Equal in every field but `model`, `config_digest` and `context_tier`.
  bool same_conversation(const ConversationKey& other) const;
};

// The reply texts a session produced since its last continuation began; the turn stream appends
// the final text of each completed inference.
class ProducedReplies {
 public:
  void append(std::string text);
  std::vector<std::string> snapshot() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

struct LiveConversation {
  ConversationKey key;
  // The digest of every retained-history message the session consumed, in history order.
  std::vector<std::uint64_t> covered;
  std::unique_ptr<ow::copilot::CopilotSession> session;
  // The client the session was opened on; compared by identity.
  std::shared_ptr<ow::copilot::CopilotClient> client;
  std::shared_ptr<ProducedReplies> produced = std::make_shared<ProducedReplies>();
  std::uint64_t stamp = 0;
};

// What a turn that took a conversation hands to its turn stream.
struct TakenConversation {
  std::shared_ptr<ProducedReplies> produced;
  std::shared_ptr<ow::copilot::CopilotClient> client;
  bool continued = false;  // false: a new conversation was started
};

// A new conversation seeded for a turn, before its first inference; `replaced_client` is the
// client the seeding gave up on after its connection closed.
struct SeededConversation {
  LiveConversation conversation;
  std::shared_ptr<ow::copilot::CopilotClient> replaced_client;
};

// The turn's side of a continue-or-start decision. Each hook runs with the table locked.
struct ConversationTurn {
  ConversationKey key;
  // Continues the exactly matching entry (its covered digests and produced list may change): a
  // started inference, or the reason it cannot take the turn.
  std::function<rt::Task<std::expected<void, std::string>>(LiveConversation*)> continue_live;
  // Opens and seeds a new session from the retained history.
  std::function<rt::Task<std::expected<SeededConversation, ProviderError>>()> seed;
  // Starts the seeded conversation's first inference; on failure the hook has discarded the session.
  std::function<rt::Task<std::expected<void, ProviderError>>(LiveConversation*)> begin;
  // Tears a conversation removed from the table down; never fails.
  std::function<rt::Task<void>(LiveConversation)> retire;
};

// At most kCapacity live conversations. One asynchronous lock is held through a whole decision,
// retirements included, so the turns of one provider are decided one after another.
class ConversationTable {
 public:
  static constexpr std::size_t kCapacity = 8;
  using Entries = std::vector<LiveConversation>;

  // An exactly matching entry continues; a refusal retires it, and a turn of the same
  // conversation under another model or configuration retires every such entry (the last in
  // table order first); both then start a new conversation, retiring the least recently used
  // entries down to seven first.
  rt::Task<std::expected<TakenConversation, ProviderError>> take_turn(ConversationTurn turn);
  // Removes and retires, in table order, every entry bound to `client`.
  rt::Task<void> retire_bound_to(std::shared_ptr<ow::copilot::CopilotClient> client,
                                 std::function<rt::Task<void>(LiveConversation)> retire);
  // Removes and retires every entry, in table order.
  rt::Task<void> retire_all(std::function<rt::Task<void>(LiveConversation)> retire);
  // Renews an entry's use stamp: the sequence's previous value (the first stamp is 1).
  std::uint64_t next_stamp() { return sequence_.fetch_add(1); }
  // A copy of each entry's key and stamp, in table order.
  rt::Task<std::vector<std::pair<ConversationKey, std::uint64_t>>> keys() const;
  const rt::Mutex<Entries>& entries() const { return entries_; }

 private:
  rt::Mutex<Entries> entries_;
  std::atomic<std::uint64_t> sequence_{1};
};

// The position of the first entry whose key equals `key` exactly.
std::optional<std::size_t> exact_entry(const ConversationTable::Entries& entries, const ConversationKey& key);
// The positions, in table order, of the entries of the same conversation as `key`.
std::vector<std::size_t> same_conversation_entries(const ConversationTable::Entries& entries, const ConversationKey& key);
// The entry with the smallest stamp; the first in table order among equal ones.
std::optional<std::size_t> least_recently_used(const ConversationTable::Entries& entries);

// ---- Continuation checks: pure, over what the turn preparation reads of each history message.

struct ImageAttachment {
  std::string data;  // standard base64 with padding
  std::string display_name;
  std::string mime_type;
  friend bool operator==(const ImageAttachment&, const ImageAttachment&) = default;
};

struct ToolResultEntry {
  std::string tool_use_id;
  bool is_error = false;
  std::string text;  // the result content as sent to the CLI
};

// One retained-history message as the continuation checks see it.
struct HistoryItem {
  struct Assistant {
    std::string text;                   // the text blocks joined with a blank line
    std::vector<std::string> call_ids;  // its tool-use blocks' ids, in order
  };
  struct ToolResults {
    std::vector<ToolResultEntry> results;
  };
  struct HumanText {
    std::string text;
  };
  struct HumanImage {
    ImageAttachment image;
  };
  // Anything else, including a human-side message that renders to nothing.
  struct Other {};
  std::variant<Assistant, ToolResults, HumanText, HumanImage, Other> v;
};

// kImagesWithoutText (preparation.hpp) is what an agent-authored continuation with only images says.

struct ContinuationInput {
  std::string prompt;
  std::vector<ImageAttachment> attachments;
  bool agent_authored = false;
  friend bool operator==(const ContinuationInput&, const ContinuationInput&) = default;
};

// How the session goes on: an inference with this input, or a resume without new input.
struct ContinuationStart {
  struct Infer {
    ContinuationInput input;
    friend bool operator==(const Infer&, const Infer&) = default;
  };
  struct Resume {
    friend bool operator==(const Resume&, const Resume&) = default;
  };
  std::variant<Infer, Resume> v;
  friend bool operator==(const ContinuationStart&, const ContinuationStart&) = default;
};

struct ToolDelivery {
  std::string call_id;
  bool is_error = false;
  std::string text;
  friend bool operator==(const ToolDelivery&, const ToolDelivery&) = default;
};

struct ToolDeliveries {
  std::vector<ToolDelivery> deliveries;  // in parked order
  std::size_t consumed = 0;              // tool-result messages walked
};

// A checkpoint as the session recorded it: the history length at which an input began, and the
// CLI event it maps to once that is known.
struct RecordedCheckpoint {
  std::size_t history_length = 0;
  std::optional<std::string> event_id;
};

// What the checks read of the live conversation.
struct LiveConversationView {
  std::span<const std::uint64_t> covered;
  std::vector<std::string> produced;
  ow::copilot::CopilotSessionState state;
  std::vector<std::string> parked;  // call ids, in parked order
  std::vector<RecordedCheckpoint> checkpoints;
};

struct ContinuationPlan {
  // The history was cut back: truncate the session at `event_id`, then keep the first `length`
  // covered digests and clear the produced list.
  struct Cut {
    std::string event_id;
    std::size_t length = 0;
  };
  // An inference awaiting its retry is resumed.
  struct Retry {};
  // New input after the produced replies; a checkpoint is marked at `checkpoint_length` first.
  struct NewInput {
    std::size_t checkpoint_length = 0;
    ContinuationStart start;
  };
  // Tool results answer the parked calls; `follow_up` is how the session goes on after them
  // (Resume when no new input follows the results).
  struct ToolResults {
    ToolDeliveries results;
    ContinuationStart follow_up;
  };
  std::optional<Cut> cut;
  std::variant<Retry, NewInput, ToolResults> action;
};

using HistoryItemAt = std::function<HistoryItem(std::size_t index)>;

// Decides how the live conversation takes a turn whose history has these digests (one per message,
// in order) and these items, or the reason it cannot.
std::expected<ContinuationPlan, std::string> plan_continuation(const LiveConversationView& live, std::span<const std::uint64_t> digests,
                                                               const HistoryItemAt& item_at);
// The number of leading positions at which both digest lists agree.
std::size_t common_prefix(std::span<const std::uint64_t> covered, std::span<const std::uint64_t> digests);
// The new host input of `items`, or "history item {I} is not a host-authored input".
std::expected<ContinuationInput, std::string> continuation_input(std::span<const HistoryItem> items);
// A prompt that is not blank infers as it is; images alone infer as an agent-authored
// continuation with kImagesWithoutText; neither resumes.
ContinuationStart continuation_start(ContinuationInput input);
// Pairs the leading tool-result messages with the parked calls; a later result for an id replaces
// an earlier one and results for ids nothing parked are dropped.
std::expected<ToolDeliveries, std::string> tool_deliveries(const std::vector<std::string>& parked, std::span<const HistoryItem> after_call);
// "the rewind cannot be applied to the live session: " + detail.
std::string rewind_refusal(std::string_view detail);

// Tears the conversation's session down ("session.abort", "session.detach", "session.delete"),
// logging a failure at WARN; the teardown watch, for the caller's bounded wait on the report.
rt::Task<ow::copilot::TeardownWatch> tear_down_retired(LiveConversation conversation);
// The same for a new session whose first inference never started.
rt::Task<ow::copilot::TeardownWatch> tear_down_before_inference(ow::copilot::CopilotSession session);

}  // namespace ow::providers::copilot
