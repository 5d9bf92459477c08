#include "providers/testing/harness.hpp"

#include <zstd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/json/parse.hpp>

#include "base/record/api.hpp"
#include "base/try.hpp"
#include "httpc/client.hpp"

namespace ow::providers::testing {

namespace http = httpc::testing;

std::string zstd_decompressed(std::string_view bytes) {
  const unsigned long long size = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return "<not a zstd frame>";
  std::string out(size, '\0');
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(n)) return "<bad zstd frame>";
  out.resize(n);
  return out;
}

std::string read_capture(std::string_view name) {
  std::ifstream in(std::string(OW_PROVIDERS_TESTDATA) + "/" + std::string(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing capture " + std::string(name));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

http::Script sse_answer(std::string_view body, Delivery delivery, std::vector<std::string> extra_headers) {
  std::vector<std::string> headers = {"Content-Type: text/event-stream", "Transfer-Encoding: chunked"};
  headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
  http::Script script;
  script.steps.push_back({http::head(200, "OK", headers)});
  if (delivery == Delivery::whole) {
    if (!body.empty()) script.steps.push_back({http::chunk(body)});
  } else {
    for (char byte : body) script.steps.push_back({http::chunk(std::string_view(&byte, 1))});
  }
  script.steps.push_back({"0\r\n\r\n"});
  return script;
}

http::Script plain_answer(int status, std::vector<std::string> headers, std::string_view body) {
  headers.push_back("Content-Length: " + std::to_string(body.size()));
  http::Script script;
  script.steps.push_back({http::head(status, httpc::reason_phrase(status), headers) + std::string(body)});
  return script;
}

std::vector<std::vector<std::string>> turns_against_answers(
    rt::Runtime& runtime, const std::vector<Answer>& answers, const std::function<ProviderHandle(const http::FakeServer&)>& make) {
  std::size_t next = 0;
  http::FakeServer server([&](const http::Recorded&) {
    const Answer& a = answers[next];
    return plain_answer(a.status, a.headers, a.body);
  });
  ProviderHandle provider = make(server);
  std::vector<std::vector<std::string>> out;
  for (; next < answers.size(); ++next) {
    auto items = runtime.block_on(run_turn(provider, user_turn({"hi"})));
    out.push_back(items ? shown(*items)
                        : std::vector<std::string>{std::string("stream_turn failed: ").append(items.error().display())});
  }
  return out;
}

config::ProviderConfig provider_entry(config::ApiType api_type, std::string url,
                                      std::optional<std::pair<std::string, config::AuthFormat>> key) {
  config::ProviderConfig entry;
  entry.name = "fake";
  entry.url = std::move(url);
  entry.api_type = api_type;
  if (key)
    entry.auth = config::RuntimeProviderAuthConfig{config::RuntimeProviderAuthConfig::StaticKey{key->first, key->second}};
  else
    entry.auth = config::RuntimeProviderAuthConfig{config::RuntimeProviderAuthConfig::NoAuth{}};
  return entry;
}

TurnRequest user_turn(std::vector<std::string> texts, std::string model) {
  config::ModelConfig m;
  m.name = model;
  m.provider_name = std::move(model);
  std::vector<core::Message> history;
  for (auto& t : texts) history.push_back(core::Message{core::Message::User{std::move(t), {}, {}, {}}});
  return TurnRequest::make(std::move(history), std::move(m), std::nullopt);
}

core::Message user_message(std::string text) { return core::Message{core::Message::User{std::move(text), {}, {}, {}}}; }
core::Message assistant_message(std::vector<core::ContentBlock> blocks) {
  return core::Message{core::Message::Assistant{std::move(blocks), {}, {}, {}, false}};
}
core::ContentBlock text_content(std::string text) { return core::ContentBlock{core::ContentBlock::Text{std::move(text), std::nullopt}}; }
rl::Json parse_json(std::string_view text) { return boost::json::parse(text); }

rt::Task<std::vector<TurnStreamItem>> drain(TurnStreamPtr stream) {
  std::vector<TurnStreamItem> items;
  while (auto item = co_await stream->next()) items.push_back(std::move(*item));
  co_return items;
}

rt::Task<std::expected<std::vector<TurnStreamItem>, ProviderError>> run_turn(ProviderHandle provider, TurnRequest request) {
  auto shared = std::make_shared<const TurnRequest>(std::move(request));
  OW_CO_TRY(auto stream, co_await provider->stream_turn(std::move(shared)));
  auto items = co_await drain(std::move(stream));
  co_return items;
}

TurnStreamItem block_start(std::uint32_t index, core::ContentBlockKind kind) {
  return core::TurnChunk{core::TurnChunk::BlockStart{index, std::move(kind)}};
}
TurnStreamItem start_text(std::uint32_t index) { return block_start(index, {core::ContentBlockKind::Text{}}); }
TurnStreamItem start_thinking(std::uint32_t index) { return block_start(index, {core::ContentBlockKind::Thinking{}}); }
TurnStreamItem start_tool(std::uint32_t index, std::string id, std::string name, std::optional<rl::Json> provider_metadata) {
  return block_start(index, {core::ContentBlockKind::ToolUse{std::move(id), std::move(name), std::move(provider_metadata)}});
}
TurnStreamItem delta(std::uint32_t index, core::BlockDeltaPayload payload) {
  return core::TurnChunk{core::TurnChunk::Delta{index, std::move(payload)}};
}
TurnStreamItem text_delta(std::uint32_t index, std::string text) {
  return delta(index, {core::BlockDeltaPayload::Text{std::move(text)}});
}
TurnStreamItem thinking_delta(std::uint32_t index, std::string text) {
  return delta(index, {core::BlockDeltaPayload::Thinking{std::move(text)}});
}
TurnStreamItem input_delta(std::uint32_t index, std::string partial_json) {
  return delta(index, {core::BlockDeltaPayload::ToolUseInput{std::move(partial_json)}});
}
TurnStreamItem block_stop(std::uint32_t index) { return core::TurnChunk{core::TurnChunk::BlockStop{index}}; }
TurnStreamItem usage(std::uint32_t input, std::uint32_t output, std::optional<std::uint32_t> cache_creation,
                     std::optional<std::uint32_t> cache_read) {
  return core::TurnChunk{core::TurnChunk::Usage{input, output, cache_creation, cache_read, std::nullopt}};
}
TurnStreamItem failure(core::ProviderError error) { return TurnStreamItem(std::unexpect, std::move(error)); }
TurnStreamItem transport_failure(std::string message, core::TransportKind kind) {
  return failure(core::ProviderError{core::ProviderError::Transport{std::move(message), kind, std::nullopt}});
}

std::vector<std::pair<Delivery, std::vector<std::string>>> replay_capture(
    rt::Runtime& runtime, std::string_view capture, const TurnRequest& request,
    const std::function<ProviderHandle(const http::FakeServer&)>& make) {
  const std::string body = read_capture(capture);
  std::vector<std::pair<Delivery, std::vector<std::string>>> out;
  for (Delivery delivery : {Delivery::whole, Delivery::byte_by_byte}) {
    http::FakeServer server([&](const http::Recorded&) { return sse_answer(body, delivery); });
    auto items = runtime.block_on(run_turn(make(server), request));
    out.emplace_back(delivery, items ? shown(*items)
                                     : std::vector<std::string>{std::string("stream_turn failed: ").append(items.error().display())});
  }
  return out;
}

std::string shown(const TurnStreamItem& item) { return item ? rl::to_json(*item) : std::string("error ").append(rl::to_json(item.error())); }

std::vector<std::string> shown(const std::vector<TurnStreamItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(shown(i));
  return out;
}

}  // namespace ow::providers::testing
