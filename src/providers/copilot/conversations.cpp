#include "providers/copilot/conversations.hpp"

#include "base/log/log.hpp"
#include "core/message/text_util.hpp"

#include <algorithm>
#include <map>
#include <ranges>
#include <set>

namespace ow::providers::copilot {

namespace cp = ow::copilot;

namespace {

constexpr std::string_view kConversationsTarget = "ostrawind_providers::copilot";
constexpr std::string_view kConversationRefused = "the live Copilot conversation cannot take this turn; starting a new one from the session history";
constexpr std::string_view kConversationMoved = "the conversation moved to another model or configuration; retiring its Copilot session";

LiveConversation take_conversation_entry(ConversationTable::Entries& entries, std::size_t position) {
  LiveConversation taken = std::move(entries[position]);
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(position));
  return taken;
}

}  // namespace

bool ConversationKey::same_conversation(const ConversationKey& other) const {
  return account_login == other.account_login && session_id == other.session_id && thread_id == other.thread_id &&
         conversation_id == other.conversation_id && subagent_chain == other.subagent_chain &&
         prompt_cache_context == other.prompt_cache_context;
}

void ProducedReplies::append(std::string text) {
  std::lock_guard lock(mutex_);
  texts_.push_back(std::move(text));
}

std::vector<std::string> ProducedReplies::snapshot() const {
  std::lock_guard lock(mutex_);
  return texts_;
}

void ProducedReplies::clear() {
  std::lock_guard lock(mutex_);
  texts_.clear();
}

std::optional<std::size_t> exact_entry(const ConversationTable::Entries& entries, const ConversationKey& key) {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].key == key) return i;
  return std::nullopt;
}

std::vector<std::size_t> same_conversation_entries(const ConversationTable::Entries& entries, const ConversationKey& key) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].key.same_conversation(key)) positions.push_back(i);
  return positions;
}

std::optional<std::size_t> least_recently_used(const ConversationTable::Entries& entries) {
  if (entries.empty()) return std::nullopt;
  std::size_t oldest = 0;
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (entries[i].stamp < entries[oldest].stamp) oldest = i;
  return oldest;
}

rt::Task<std::expected<TakenConversation, ProviderError>> ConversationTable::take_turn(ConversationTurn turn) {
  auto locking = entries_.lock();
  auto table = co_await std::move(locking);
  Entries& entries = *table;
  if (auto exact = exact_entry(entries, turn.key)) {
    auto continuing = turn.continue_live(&entries[*exact]);
    auto continued = co_await std::move(continuing);
    if (continued) {
      LiveConversation& entry = entries[*exact];
      entry.stamp = next_stamp();
      co_return TakenConversation{entry.produced, entry.client, true};
    }
    OW_LOG_INFO(kConversationsTarget, std::string(kConversationRefused), {"account", turn.key.account_login}, {"model", turn.key.model},
                {"reason", continued.error()});
    auto retiring = turn.retire(take_conversation_entry(entries, *exact));
    co_await std::move(retiring);
  } else {
    const std::vector<std::size_t> moved = same_conversation_entries(entries, turn.key);
    for (std::size_t position : moved | std::views::reverse) {
      OW_LOG_INFO(kConversationsTarget, std::string(kConversationMoved), {"from_model", entries[position].key.model}, {"to_model", turn.key.model});
      auto retiring = turn.retire(take_conversation_entry(entries, position));
      co_await std::move(retiring);
    }
  }
  while (entries.size() >= kCapacity) {
    auto retiring = turn.retire(take_conversation_entry(entries, *least_recently_used(entries)));
    co_await std::move(retiring);
  }
  auto seeding = turn.seed();
  auto seeded = co_await std::move(seeding);
  if (!seeded) co_return std::unexpected(std::move(seeded.error()));
  if (seeded->replaced_client) {
    for (std::size_t i = 0; i < entries.size();) {
      if (entries[i].client != seeded->replaced_client) {
        ++i;
        continue;
      }
      auto retiring = turn.retire(take_conversation_entry(entries, i));
      co_await std::move(retiring);
    }
  }
  LiveConversation fresh = std::move(seeded->conversation);
  fresh.key = turn.key;
  auto beginning = turn.begin(&fresh);
  auto begun = co_await std::move(beginning);
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  fresh.stamp = next_stamp();
  TakenConversation taken{fresh.produced, fresh.client, false};
  entries.push_back(std::move(fresh));
  co_return taken;
}

rt::Task<void> ConversationTable::retire_bound_to(std::shared_ptr<cp::CopilotClient> client,
                                                  std::function<rt::Task<void>(LiveConversation)> retire) {
  auto locking = entries_.lock();
  auto table = co_await std::move(locking);
  for (std::size_t i = 0; i < table->size();) {
    if ((*table)[i].client != client) {
      ++i;
      continue;
    }
    auto retiring = retire(take_conversation_entry(*table, i));
    co_await std::move(retiring);
  }
}

rt::Task<void> ConversationTable::retire_all(std::function<rt::Task<void>(LiveConversation)> retire) {
  auto locking = entries_.lock();
  auto table = co_await std::move(locking);
  while (!table->empty()) {
    auto retiring = retire(take_conversation_entry(*table, 0));
    co_await std::move(retiring);
  }
}

rt::Task<std::vector<std::pair<ConversationKey, std::uint64_t>>> ConversationTable::keys() const {
  auto locking = entries_.lock();
  auto table = co_await std::move(locking);
  std::vector<std::pair<ConversationKey, std::uint64_t>> out;
  for (const LiveConversation& entry : *table) out.emplace_back(entry.key, entry.stamp);
  co_return out;
}

std::size_t common_prefix(std::span<const std::uint64_t> covered, std::span<const std::uint64_t> digests) {
  const std::size_t shorter = std::min(covered.size(), digests.size());
  return static_cast<std::size_t>(std::mismatch(covered.begin(), covered.begin() + static_cast<std::ptrdiff_t>(shorter), digests.begin()).first -
                                  covered.begin());
}

std::string rewind_refusal(std::string_view detail) { return "the rewind cannot be applied to the live session: " + std::string(detail); }

std::expected<ContinuationInput, std::string> continuation_input(std::span<const HistoryItem> items) {
  ContinuationInput input;
  bool first_text = true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (const auto* text = std::get_if<HistoryItem::HumanText>(&items[i].v)) {
      if (text->text.empty()) continue;
      if (!first_text) input.prompt += "\n\n";
      input.prompt += text->text;
      first_text = false;
    } else if (const auto* image = std::get_if<HistoryItem::HumanImage>(&items[i].v)) {
      input.attachments.push_back(image->image);
    } else {
      return std::unexpected("history item " + std::to_string(i) + " is not a host-authored input");
    }
  }
  return input;
}

ContinuationStart continuation_start(ContinuationInput input) {
  if (!core::is_blank(input.prompt)) return {ContinuationStart::Infer{std::move(input)}};
  if (!input.attachments.empty())
    return {ContinuationStart::Infer{ContinuationInput{std::string(kImagesWithoutText), std::move(input.attachments), true}}};
  return {ContinuationStart::Resume{}};
}

std::expected<ToolDeliveries, std::string> tool_deliveries(const std::vector<std::string>& parked, std::span<const HistoryItem> after_call) {
  std::map<std::string, std::pair<bool, std::string>, std::less<>> recorded;
  ToolDeliveries out;
  for (const HistoryItem& item : after_call) {
    const auto* results = std::get_if<HistoryItem::ToolResults>(&item.v);
    if (!results) break;
    ++out.consumed;
    for (const ToolResultEntry& result : results->results) recorded.insert_or_assign(result.tool_use_id, std::make_pair(result.is_error, result.text));
  }
  for (const std::string& call_id : parked) {
    auto found = recorded.find(call_id);
    if (found == recorded.end()) return std::unexpected("no tool result answers the parked call " + call_id);
    out.deliveries.push_back({call_id, found->second.first, found->second.second});
  }
  return out;
}

namespace {

std::vector<HistoryItem> history_items_between(const HistoryItemAt& item_at, std::size_t from, std::size_t to) {
  std::vector<HistoryItem> items;
  items.reserve(to > from ? to - from : 0);
  for (std::size_t i = from; i < to; ++i) items.push_back(item_at(i));
  return items;
}

// A message that carries nothing for the model (a state update recorded between turns): the
// continuation walks past it, as the seeding does.
bool carries_nothing(const HistoryItem& item) {
  const auto* text = std::get_if<HistoryItem::HumanText>(&item.v);
  return text && text->text.empty();
}

std::size_t skip_empty(const HistoryItemAt& item_at, std::size_t from, std::size_t length) {
  while (from < length && carries_nothing(item_at(from))) ++from;
  return from;
}

// The checkpoint the session recorded last for a history of `length` messages.
std::expected<ContinuationPlan::Cut, std::string> cut_live_session_to(const LiveConversationView& live, std::size_t length) {
  if (!std::holds_alternative<cp::CopilotSessionState::Ready>(live.state.v) || !live.parked.empty())
    return std::unexpected(rewind_refusal("it is not settled"));
  for (const RecordedCheckpoint& checkpoint : live.checkpoints | std::views::reverse) {
    if (checkpoint.history_length != length) continue;
    if (!checkpoint.event_id) break;
    return ContinuationPlan::Cut{*checkpoint.event_id, length};
  }
  return std::unexpected(rewind_refusal("no checkpoint maps the cut to " + std::to_string(length) + " history items"));
}

std::expected<ContinuationPlan::NewInput, std::string> plan_new_input(std::size_t covered, const std::vector<std::string>& produced,
                                                                 std::size_t length, const HistoryItemAt& item_at) {
  std::size_t next = covered;
  for (const std::string& reply : produced) {
    next = skip_empty(item_at, next, length);
    HistoryItem item = next < length ? item_at(next) : HistoryItem{HistoryItem::Other{}};
    const auto* assistant = std::get_if<HistoryItem::Assistant>(&item.v);
    if (!assistant || !assistant->call_ids.empty() || assistant->text != reply)
      return std::unexpected(std::string("the history does not lead with the reply this conversation produced"));
    ++next;
  }
  std::vector<HistoryItem> rest = history_items_between(item_at, next, length);
  const auto first = std::find_if(rest.begin(), rest.end(), [](const HistoryItem& item) { return !carries_nothing(item); });
  if (first != rest.end() && std::holds_alternative<HistoryItem::Assistant>(first->v))
    return std::unexpected(std::string("the history carries an assistant message this conversation did not produce"));
  auto input = continuation_input(rest);
  if (!input) return std::unexpected(std::move(input.error()));
  // The input begins at its first message that carries anything, which is where a rewind to it cuts.
  const std::size_t begins = skip_empty(item_at, next, length);
  return ContinuationPlan::NewInput{begins < length ? begins : next, continuation_start(std::move(*input))};
}

std::expected<ContinuationPlan::ToolResults, std::string> plan_tool_results(std::size_t covered, const std::vector<std::string>& parked,
                                                                       std::size_t length, const HistoryItemAt& item_at) {
  covered = skip_empty(item_at, covered, length);
  if (covered >= length) return std::unexpected(std::string("no tool results arrived for the parked calls"));
  HistoryItem lead = item_at(covered);
  const auto* call = std::get_if<HistoryItem::Assistant>(&lead.v);
  if (!call) return std::unexpected(std::string("the history does not lead with the model's tool-call message"));
  const std::set<std::string_view> parked_ids(parked.begin(), parked.end());
  const bool matches = call->call_ids.size() == parked.size() &&
                       std::all_of(call->call_ids.begin(), call->call_ids.end(), [&](const std::string& id) { return parked_ids.contains(id); });
  if (!matches) return std::unexpected(std::string("the model's tool-call message does not match the calls parked on the host"));
  std::vector<HistoryItem> after = history_items_between(item_at, covered + 1, length);
  auto paired = tool_deliveries(parked, after);
  if (!paired) return std::unexpected(std::move(paired.error()));
  const std::size_t consumed = paired->consumed;
  auto follow_up = continuation_input(std::span<const HistoryItem>(after).subspan(consumed));
  if (!follow_up) return std::unexpected(std::move(follow_up.error()));
  return ContinuationPlan::ToolResults{std::move(*paired), continuation_start(std::move(*follow_up))};
}

}  // namespace

std::expected<ContinuationPlan, std::string> plan_continuation(const LiveConversationView& live, std::span<const std::uint64_t> digests,
                                                               const HistoryItemAt& item_at) {
  ContinuationPlan plan;
  std::size_t covered = live.covered.size();
  std::vector<std::string> produced = live.produced;
  const std::size_t prefix = common_prefix(live.covered, digests);
  if (prefix < covered) {
    auto cut = cut_live_session_to(live, prefix);
    if (!cut) return std::unexpected(std::move(cut.error()));
    plan.cut = std::move(*cut);
    covered = prefix;
    produced.clear();
  }
  const std::size_t length = digests.size();
  if (std::holds_alternative<cp::CopilotSessionState::AwaitingRetry>(live.state.v)) {
    if (covered != length) return std::unexpected(std::string("the history moved on while the last inference awaited a retry"));
    plan.action = ContinuationPlan::Retry{};
    return plan;
  }
  if (!std::holds_alternative<cp::CopilotSessionState::Ready>(live.state.v)) return std::unexpected("the live session is " + live.state.debug());
  if (!live.parked.empty()) {
    auto results = plan_tool_results(covered, live.parked, length, item_at);
    if (!results) return std::unexpected(std::move(results.error()));
    plan.action = std::move(*results);
    return plan;
  }
  auto input = plan_new_input(covered, produced, length, item_at);
  if (!input) return std::unexpected(std::move(input.error()));
  plan.action = std::move(*input);
  return plan;
}

namespace {

rt::Task<cp::TeardownWatch> tear_down_conversation_session(cp::CopilotSession session, std::string_view failure_message) {
  cp::TeardownWatch watch = session.teardown_watch();
  auto tearing = cp::CopilotSession::teardown(std::move(session));
  auto torn = co_await std::move(tearing);
  if (!torn) OW_LOG_WARN(kConversationsTarget, std::string(failure_message), {"error", torn.error().display()});
  co_return watch;
}

}  // namespace

rt::Task<cp::TeardownWatch> tear_down_retired(LiveConversation conversation) {
  return tear_down_conversation_session(std::move(*conversation.session), "Copilot session delete failed while retiring a conversation");
}

rt::Task<cp::TeardownWatch> tear_down_before_inference(cp::CopilotSession session) {
  return tear_down_conversation_session(std::move(session), "Copilot session delete failed after a failed history import");
}

}  // namespace ow::providers::copilot
