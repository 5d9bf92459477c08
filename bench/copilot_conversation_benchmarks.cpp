// The continue-or-start decision of a keyed Copilot turn on a 10,000-message history: the digest
// of every history message (SipHash-1-3 with zero keys over the 8-byte little-endian length and
// the compact JSON of the message's digest value), then, under the table lock of a full table of
// eight conversations, the exact-key lookup, the comparison with the 9,998 covered digests, the
// produced reply matched byte for byte and the new prompt built. Goal: under 5 ms.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "base/sip_hasher.hpp"
#include "providers/copilot/conversations.hpp"
#include "rt/runtime.hpp"

namespace {

namespace json = boost::json;
using namespace ow::providers::copilot;
namespace cp = ow::copilot;
namespace rt = ow::rt;

constexpr std::size_t kMessages = 10'000;

struct Message {
  bool assistant = false;
  std::string text;
  std::vector<std::string> call_ids;
};

std::vector<Message> history() {
  std::vector<Message> messages;
  const std::string filler(180, 'x');
  for (std::size_t i = 0; i + 2 < kMessages; ++i) {
    if (i % 2 == 0) messages.push_back({false, "prompt " + std::to_string(i) + " " + filler, {}});
    else messages.push_back({true, "reply " + std::to_string(i) + " " + filler, {}});
  }
  messages.push_back({true, "the reply this session produced " + filler, {}});
  messages.push_back({false, "and the next question", {}});
  return messages;
}

std::uint64_t digest_of(const Message& message) {
  json::value value;
  if (message.assistant) {
    json::array calls;
    for (const std::string& id : message.call_ids) calls.push_back(json::array{id, "shell_exec", json::object{}});
    value = json::object{{"text", message.text}, {"calls", std::move(calls)}};
  } else {
    value = json::array{"text", message.text};
  }
  const std::string compact = json::serialize(value);
  ow::base::SipHasher13 hasher;
  hasher.write_u64(compact.size());
  hasher.write(compact);
  return hasher.finish();
}

HistoryItem item_of(const Message& message) {
  if (message.assistant) return {HistoryItem::Assistant{message.text, message.call_ids}};
  return {HistoryItem::HumanText{message.text}};
}

ConversationKey key_for(std::size_t thread) {
  ConversationKey key;
  key.account_login = "octo";
  key.model = "gpt-5";
  key.session_id = "s-1";
  key.thread_id = "t-" + std::to_string(thread);
  return key;
}

struct Turn {
  const std::vector<Message>* messages;
  std::vector<std::uint64_t> digests;
  bool continued = false;
};

rt::Task<std::expected<void, std::string>> continue_live(Turn* turn, LiveConversation* entry) {
  LiveConversationView view{entry->covered, entry->produced->snapshot(), {cp::CopilotSessionState::Ready{}}, {}, {}};
  const std::vector<Message>& messages = *turn->messages;
  auto planned = plan_continuation(view, turn->digests, [&](std::size_t i) { return item_of(messages[i]); });
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  turn->continued = std::holds_alternative<ContinuationPlan::NewInput>(planned->action);
  co_return std::expected<void, std::string>();
}

rt::Task<std::expected<SeededConversation, ow::providers::ProviderError>> no_seed() {
  co_return std::unexpected(ow::providers::other_error("copilot_bench", "the benchmark never starts a conversation"));
}

void BM_CopilotContinueOrStart(benchmark::State& state) {
  const std::vector<Message> messages = history();
  ow::rt::TestRuntime runtime;
  ConversationTable table;
  {
    std::vector<std::uint64_t> covered;
    for (std::size_t i = 0; i + 2 < kMessages; ++i) covered.push_back(digest_of(messages[i]));
    auto entries = runtime.block_on(table.entries().lock());
    for (std::size_t thread = 0; thread < ConversationTable::kCapacity; ++thread) {
      LiveConversation entry{.key = key_for(thread), .covered = covered, .stamp = table.next_stamp()};
      entry.produced->append(messages[kMessages - 2].text);
      entries->push_back(std::move(entry));
    }
  }
  for (auto _ : state) {
    Turn turn{&messages, {}};
    turn.digests.reserve(messages.size());
    for (const Message& message : messages) turn.digests.push_back(digest_of(message));
    ConversationTurn keyed{.key = key_for(ConversationTable::kCapacity - 1)};
    keyed.continue_live = [&turn](LiveConversation* entry) { return continue_live(&turn, entry); };
    keyed.seed = [] { return no_seed(); };
    keyed.retire = [](LiveConversation) -> rt::Task<void> { co_return; };
    auto taken = runtime.block_on(table.take_turn(std::move(keyed)));
    if (!taken || !taken->continued || !turn.continued) {
      state.SkipWithError("the turn did not continue its conversation");
      break;
    }
    benchmark::DoNotOptimize(taken);
  }
}
BENCHMARK(BM_CopilotContinueOrStart)->Unit(benchmark::kMillisecond);

}  // namespace
