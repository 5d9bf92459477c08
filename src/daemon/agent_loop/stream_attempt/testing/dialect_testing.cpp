#include "daemon/agent_loop/stream_attempt/testing/dialect_testing.hpp"

#include "daemon/agent_loop/turn_lifecycle/compaction_strategy.hpp"
#include "daemon/agent_loop/turn_loop/run_with_compaction.hpp"
#include "providers/anthropic/generic.hpp"
#include "providers/openai_chat/generic.hpp"
#include "providers/openai_responses/provider.hpp"

namespace ow::daemon::agent_loop::testing {

const char* dialect_name(Dialect d) {
  switch (d) {
    case Dialect::messages: return "Anthropic Messages";
    case Dialect::chat_completions: return "Chat Completions";
    case Dialect::responses: return "OpenAI Responses";
  }
  return "";
}

config::ApiType api_type_of(Dialect d) {
  switch (d) {
    case Dialect::messages: return config::ApiType::Anthropic;
    case Dialect::chat_completions: return config::ApiType::OpenAiChatCompletions;
    case Dialect::responses: return config::ApiType::OpenAi;
  }
  return config::ApiType::Anthropic;
}

std::string text_capture(Dialect d) {
  switch (d) {
    case Dialect::messages: return providers::testing::read_capture("messages_text.sse");
    case Dialect::chat_completions: return providers::testing::read_capture("chat_text.sse");
    case Dialect::responses: return providers::testing::read_capture("responses_text.sse");
  }
  return "";
}
std::string text_of_capture(Dialect d) {
  switch (d) {
    case Dialect::messages: return "Hello, w\u00f6rld \u2014 \U0001F30D";
    case Dialect::chat_completions: return "Hi th\u00e9re";
    case Dialect::responses: return "Hello, world";
  }
  return "";
}

std::string text_deltas(Dialect d, int n) {
  std::string out;
  switch (d) {
    case Dialect::messages:
      out += "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
             "\"role\":\"assistant\",\"model\":\"m-1\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
             "\"usage\":{\"input_tokens\":10,\"output_tokens\":1}}}\n\n";
      out += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
             "{\"type\":\"text\",\"text\":\"\"}}\n\n";
      for (int i = 0; i < n; ++i)
        out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
               "{\"type\":\"text_delta\",\"text\":\"w" + std::to_string(i) + " \"}}\n\n";
      break;
    case Dialect::chat_completions:
      for (int i = 0; i < n; ++i)
        out += "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m-1\","
               "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"w" + std::to_string(i) + " \"},\"finish_reason\":null}]}\n\n";
      break;
    case Dialect::responses:
      out += "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\",\"object\":"
             "\"response\",\"status\":\"in_progress\",\"model\":\"m-1\",\"output\":[]},\"sequence_number\":0}\n\n";
      out += "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"output_index\":0,"
             "\"item\":{\"id\":\"msg_1\",\"type\":\"message\",\"status\":\"in_progress\",\"role\":\"assistant\","
             "\"content\":[]},\"sequence_number\":1}\n\n";
      out += "event: response.content_part.added\ndata: {\"type\":\"response.content_part.added\",\"item_id\":\"msg_1\","
             "\"output_index\":0,\"content_index\":0,\"part\":{\"type\":\"output_text\",\"text\":\"\",\"annotations\":[]},"
             "\"sequence_number\":2}\n\n";
      for (int i = 0; i < n; ++i)
        out += "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\","
               "\"output_index\":0,\"content_index\":0,\"delta\":\"w" + std::to_string(i) + " \",\"sequence_number\":" +
               std::to_string(3 + i) + "}\n\n";
      break;
  }
  return out;
}
std::string words(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "w" + std::to_string(i) + " ";
  return out;
}

httpc::testing::Script held(std::string body) {
  httpc::testing::Script script;
  script.steps.push_back(
      {httpc::testing::head(200, "OK", {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"})});
  if (!body.empty()) script.steps.push_back({httpc::testing::chunk(body)});
  script.close = false;
  script.hold_open = true;
  return script;
}
httpc::testing::Script silent() {
  httpc::testing::Script script;
  script.close = false;
  script.hold_open = true;
  return script;
}
httpc::testing::Script dropped_after(std::string body) {
  httpc::testing::Script script;
  script.steps.push_back(
      {httpc::testing::head(200, "OK", {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"})});
  script.steps.push_back({httpc::testing::chunk(body)});
  return script;
}

DialectTest::DialectTest()
    : server_([this](const httpc::testing::Recorded&) {
        const std::size_t i = next_answer_.fetch_add(1);
        return i < answers_.size() ? answers_[i] : providers::testing::plain_answer(500, {}, "no answer scripted");
      }) {}
DialectTest::~DialectTest() = default;

void DialectTest::SetUp() {
  AttemptTest::SetUp();
  phases_ = std::make_shared<AttemptPhases>();
  phases_->request = [this](const turn_runner::TurnRunner& runner) {
    turn_runner::InstalledAttemptRequest installed{make_request(runner), capacity_};
    return installed;
  };
  env_->set("OSTRAWIND_TEST_RETRY_SLEEP_SCALE", "1000");
  env_->set("OSTRAWIND_TEST_STALL_BACKOFF_BASE_MS", "1");
}

providers::TurnRequest DialectTest::make_request(const turn_runner::TurnRunner& runner) const {
  providers::TurnRequest request = providers::testing::user_turn(std::vector<std::string>{"hi"});
  request.model = runner.model.model;
  request.instructions = instructions_;
  return request;
}

void DialectTest::use(Dialect dialect, std::shared_ptr<turn_runner::TurnRunner> runner,
                      std::optional<config::ApiType> configured_as) {
  if (!runner) runner = runner_;
  config::ProviderConfig entry = providers::testing::provider_entry(api_type_of(dialect), server_.url(""),
                                                                    std::pair{std::string("sk-test"),
                                                                              dialect == Dialect::messages
                                                                                  ? config::AuthFormat::anthropic_x_api_key
                                                                                  : config::AuthFormat::bearer_token});
  entry.name = "p";
  switch (dialect) {
    case Dialect::messages: runner->model.provider = *providers::anthropic::AnthropicGenericProvider::new_with_roots(entry, nullptr, {}); break;
    case Dialect::chat_completions: runner->model.provider = *providers::openai_chat::ChatCompletionsGenericProvider::new_with_roots(entry, nullptr); break;
    case Dialect::responses: runner->model.provider = *providers::openai_responses::OpenAiResponsesProvider::new_with_roots(entry, nullptr); break;
  }
  if (configured_as) entry.api_type = *configured_as;
  serve_from(*runner, std::move(entry), phases_, 8);
}

rt::JoinHandle<TurnResult> DialectTest::spawn_turn(std::shared_ptr<turn_runner::TurnRunner> runner) {
  if (!runner) runner = runner_;
  runner->identity.prompt_id = core::PromptId::new_v7();
  return runtime_.spawn(run_with_compaction(std::move(runner), std::make_shared<SessionCompaction>()));
}
TurnResult DialectTest::turn() {
  auto handle = spawn_turn();
  auto joined = block_on(handle.join());
  drain_events();
  if (!joined) return TurnResult(std::unexpect, TurnError::event_dispatch_failed());
  return std::move(*joined);
}
bool DialectTest::server_saw_hangup(int at_least) const {
  for (int i = 0; i < 1000; ++i) {
    if (server_.client_hangups() >= at_least) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
std::string DialectTest::text_on_disk() const {
  std::string out;
  if (auto blocks = last_assistant_on_disk())
    for (const auto& b : *blocks)
      if (const auto* t = std::get_if<core::ContentBlock::Text>(&b.value)) out += t->text;
  return out;
}

}  // namespace ow::daemon::agent_loop::testing
