// The turn entry of the Copilot provider: prepare the request, verify its selection, then run it.
// A turn without a conversation key (no session, or a one-shot request) runs on a fresh session
// seeded from the retained history and torn down after its step. A keyed turn continues the live
// conversation of its key when the retained history still extends what that session consumed,
// and otherwise starts a new conversation that is kept for the next turn.
#include "base/log/log.hpp"
#include "providers/copilot/conversations.hpp"
#include "providers/copilot/errors.hpp"
#include "providers/copilot/mapping.hpp"
#include "providers/copilot/preparation.hpp"
#include "providers/copilot/provider.hpp"
#include "providers/copilot/seeding.hpp"
#include "providers/copilot/turn_stream.hpp"

#include <boost/json.hpp>

namespace ow::providers::copilot {

namespace cp = ow::copilot;

Task<std::expected<SeededSession, ProviderError>> CopilotProvider::seed_fresh_session(std::shared_ptr<cp::CopilotClient>* client,
                                                                                     cp::SessionSpec spec,
                                                                                     std::vector<boost::json::object> events,
                                                                                     core::CopilotSelectionV1 selection,
                                                                                     config::ModelConfig model,
                                                                                     std::shared_ptr<cp::CopilotClient>* replaced) {
  auto seeding = seed_session(*client, spec, events);
  auto seeded = co_await std::move(seeding);
  if (!seeded && std::holds_alternative<cp::CopilotError::TransportClosed>(seeded.error().kind)) {
    // The CLI went away under the seed: one more time on a fresh client.
    auto replacing = replace_closed_client(*client, std::move(selection), std::move(model));
    OW_CO_TRY(auto replaced_client, co_await std::move(replacing));
    if (replaced) {
      *replaced = *client;
    } else {
      auto retiring = retire_client_conversations(*client);
      co_await std::move(retiring);
    }
    *client = std::move(replaced_client.first);
    auto again = seed_session(*client, std::move(spec), std::move(events));
    auto reseeded = co_await std::move(again);
    if (!reseeded) co_return std::unexpected(map_copilot_error(reseeded.error()));
    co_return std::move(*reseeded);
  }
  if (!seeded) co_return std::unexpected(map_copilot_error(seeded.error()));
  co_return std::move(*seeded);
}

Task<std::expected<TurnStreamPtr, ProviderError>> CopilotProvider::stream_turn(std::shared_ptr<const TurnRequest> request) {
  OW_CO_TRY(PreparedTurn prepared, prepare_turn(*request));
  // prepare_turn refuses a request without a selection.
  const core::CopilotSelectionV1 selection = *request->selection_route;
  auto verifying = verify_selection(request->model, selection);
  OW_CO_TRY(std::shared_ptr<cp::CopilotClient> client, co_await std::move(verifying));
  OW_CO_TRY(std::shared_ptr<PrivateWorkingDirectory> directory, working_directory());
  cp::SessionSpec spec = session_spec(*request, selection, std::move(prepared.tools), directory->path().string());
  // A conversation key exists only for a session's turn that is not one-shot.
  if (request->turn_identity && !request->turn_identity->session_id.empty() && !request->turn_identity->one_shot) {
    auto keyed = stream_keyed_turn(request, std::move(prepared), selection, std::move(client), std::move(directory), std::move(spec));
    co_return co_await std::move(keyed);
  }
  auto seeding = seed_fresh_session(&client, std::move(spec), std::move(prepared.import_events), selection, request->model);
  OW_CO_TRY(SeededSession seeded, co_await std::move(seeding));
  auto [inference, watch] = prepared.trigger_input
                                ? cp::CopilotSession::run_inference(std::move(seeded.session), std::move(*prepared.trigger_input))
                                : cp::CopilotSession::run_release(std::move(seeded.session));
  co_return std::make_unique<CopilotTurnStream>(std::move(inference), prepared.offers_tools, std::move(client), std::move(directory),
                                                std::move(watch));
}

namespace {

namespace json = boost::json;
using M = core::Message;

// A retained-history message as the continuation checks read it. Messages that carry nothing for
// the model count as empty input, as the seeding skips them.
HistoryItem history_item(const core::Message& message) {
  if (const auto* assistant = std::get_if<M::Assistant>(&message.value)) {
    HistoryItem::Assistant item{assistant_text(*assistant), {}};
    for (const core::ContentBlock& block : assistant->blocks)
      if (const auto* call = std::get_if<core::ContentBlock::ToolUse>(&block.value)) item.call_ids.push_back(call->id);
    return {std::move(item)};
  }
  if (const auto* results = std::get_if<M::ToolResult>(&message.value)) {
    HistoryItem::ToolResults item;
    for (const core::ToolResult& result : results->results)
      item.results.push_back({result.tool_use_id, result.is_error.value_or(false), tool_result_text(result.content)});
    return {std::move(item)};
  }
  std::optional<HumanInput> input = human_input(message);
  if (!input) return {HistoryItem::HumanText{}};
  if (auto* text = std::get_if<std::string>(&*input)) return {HistoryItem::HumanText{std::move(*text)}};
  const json::object& blob = std::get<json::object>(*input);
  auto member = [&](std::string_view key) {
    const json::value* value = blob.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
  };
  return {HistoryItem::HumanImage{ImageAttachment{member("data"), member("displayName"), member("mimeType")}}};
}

cp::InferenceInput inference_input(const ContinuationInput& input) {
  std::vector<json::object> attachments;
  for (const ImageAttachment& image : input.attachments)
    attachments.push_back(json::object{{"data", image.data}, {"displayName", image.display_name}, {"mimeType", image.mime_type}, {"type", "blob"}});
  return cp::InferenceInput{input.prompt, std::move(attachments), input.agent_authored};
}

std::optional<cp::InferenceInput> follow_up_input(const ContinuationStart& start) {
  if (const auto* infer = std::get_if<ContinuationStart::Infer>(&start.v)) return inference_input(infer->input);
  return std::nullopt;
}

// What the hooks of one keyed turn share; it lives in the turn's frame for the whole decision.
struct KeyedTurn {
  CopilotProvider* provider = nullptr;
  std::shared_ptr<const TurnRequest> request;
  PreparedTurn prepared;
  core::CopilotSelectionV1 selection;
  std::shared_ptr<cp::CopilotClient> client;
  std::optional<cp::SessionSpec> spec;
  ConversationKey key;
  std::vector<std::uint64_t> digests;
  std::optional<cp::InferenceStream> stream;
};

Task<std::expected<void, std::string>> continue_keyed(KeyedTurn* turn, LiveConversation* live) {
  cp::CopilotSession& session = *live->session;
  const cp::CopilotSession::Snapshot snapshot = session.snapshot();
  LiveConversationView view;
  view.covered = live->covered;
  view.produced = live->produced->snapshot();
  view.state = snapshot.state;
  for (const cp::ParkedToolCall& call : session.shared()->tool_bridge->parked()) view.parked.push_back(call.call_id);
  for (const cp::ResolvedCheckpoint& checkpoint : snapshot.checkpoints)
    view.checkpoints.push_back({static_cast<std::size_t>(checkpoint.marker), checkpoint.event_id});
  const auto& messages = turn->request->messages;
  auto plan = plan_continuation(view, turn->digests, [&](std::size_t index) { return history_item(messages[index]); });
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  if (plan->cut) {
    auto core = session.core();
    if (!core) co_return std::unexpected(core.error().display());
    auto truncating = (*core)->transport->send(
        "session.history.truncate", json::serialize(json::object{{"sessionId", session.id()}, {"eventId", plan->cut->event_id}}));
    auto truncated = co_await std::move(truncating);
    if (!truncated) co_return std::unexpected(rewind_refusal("the runtime refused the cut: " + truncated.error().display()));
    session.truncate_log(plan->cut->event_id);
    live->covered.resize(plan->cut->length);
  }
  live->produced->clear();
  std::optional<std::expected<cp::InferenceStream, cp::CopilotError>> started;
  if (std::holds_alternative<ContinuationPlan::Retry>(plan->action)) {
    started.emplace(session.resume());
  } else if (const auto* input = std::get_if<ContinuationPlan::NewInput>(&plan->action)) {
    session.mark_checkpoint(input->checkpoint_length);
    std::optional<cp::InferenceInput> next = follow_up_input(input->start);
    started.emplace(next ? session.infer(std::move(*next)) : session.resume());
  } else {
    const auto& results = std::get<ContinuationPlan::ToolResults>(plan->action);
    std::vector<cp::ToolOutcome> outcomes;
    for (const ToolDelivery& delivery : results.results.deliveries)
      outcomes.push_back(delivery.is_error ? cp::ToolOutcome::failure(delivery.call_id, delivery.text)
                                           : cp::ToolOutcome::success(delivery.call_id, delivery.text));
    auto delivering = session.deliver_settled(std::move(outcomes), follow_up_input(results.follow_up));
    started.emplace(co_await std::move(delivering));
  }
  if (!*started) co_return std::unexpected(started->error().display());
  live->covered = turn->digests;
  turn->stream.emplace(std::move(**started));
  co_return std::expected<void, std::string>();
}

Task<std::expected<void, ProviderError>> begin_keyed(KeyedTurn* turn, LiveConversation* live) {
  // A new conversation's first checkpoint is at history length 0.
  live->session->mark_checkpoint(0);
  auto started = turn->prepared.trigger_input ? live->session->infer(std::move(*turn->prepared.trigger_input)) : live->session->resume();
  if (!started) {
    auto tearing = tear_down_before_inference(std::move(*live->session));
    cp::TeardownWatch watch = co_await std::move(tearing);
    auto observing = warn_if_teardown_unclean(std::move(watch));
    co_await std::move(observing);
    co_return std::unexpected(map_copilot_error(started.error()));
  }
  turn->stream.emplace(std::move(*started));
  co_return std::expected<void, ProviderError>();
}

}  // namespace

Task<void> CopilotProvider::retire_conversation(LiveConversation conversation) {
  auto tearing = tear_down_retired(std::move(conversation));
  cp::TeardownWatch watch = co_await std::move(tearing);
  auto observing = warn_if_teardown_unclean(std::move(watch));
  co_await std::move(observing);
}

Task<std::expected<TurnStreamPtr, ProviderError>> CopilotProvider::stream_keyed_turn(std::shared_ptr<const TurnRequest> request,
                                                                                     PreparedTurn prepared,
                                                                                     core::CopilotSelectionV1 selection,
                                                                                     std::shared_ptr<cp::CopilotClient> client,
                                                                                     std::shared_ptr<PrivateWorkingDirectory> directory,
                                                                                     cp::SessionSpec spec) {
  const ProviderTurnIdentity& identity = *request->turn_identity;
  KeyedTurn turn;
  turn.provider = this;
  turn.key = ConversationKey{selection.account_login.as_str(), selection.binding.upstream_model_id.as_str(), identity.session_id,
                             identity.thread_id, identity.conversation_id, identity.subagent_chain, identity.prompt_cache_context,
                             config_digest(spec), selection.binding.tier};
  turn.digests.reserve(request->messages.size());
  for (const core::Message& message : request->messages) turn.digests.push_back(history_digest(message));
  const bool offers_tools = prepared.offers_tools;
  turn.request = std::move(request);
  turn.prepared = std::move(prepared);
  turn.selection = std::move(selection);
  turn.client = std::move(client);
  turn.spec = std::move(spec);

  KeyedTurn* shared = &turn;
  ConversationTurn decision;
  decision.key = turn.key;
  decision.continue_live = [shared](LiveConversation* live) { return continue_keyed(shared, live); };
  decision.seed = [shared]() -> Task<std::expected<SeededConversation, ProviderError>> {
    std::shared_ptr<cp::CopilotClient> replaced;
    auto seeding = shared->provider->seed_fresh_session(&shared->client, std::move(*shared->spec), std::move(shared->prepared.import_events),
                                                        shared->selection, shared->request->model, &replaced);
    OW_CO_TRY(SeededSession seeded, co_await std::move(seeding));
    SeededConversation out;
    out.conversation.key = shared->key;
    out.conversation.covered = shared->digests;
    out.conversation.session = std::make_unique<cp::CopilotSession>(std::move(seeded.session));
    out.conversation.client = shared->client;
    out.replaced_client = std::move(replaced);
    co_return out;
  };
  decision.begin = [shared](LiveConversation* live) { return begin_keyed(shared, live); };
  decision.retire = &CopilotProvider::retire_conversation;
  auto taking = conversations_.take_turn(std::move(decision));
  OW_CO_TRY(TakenConversation taken, co_await std::move(taking));
  if (!turn.stream) co_return std::unexpected(map_copilot_error(cp::CopilotError::sdk("the conversation started no step")));
  co_return std::make_unique<CopilotTurnStream>(std::move(*turn.stream), offers_tools, std::move(taken.client), std::move(directory),
                                                std::nullopt, std::move(taken.produced));
}

}  // namespace ow::providers::copilot
