// Provider tests against real peers: recorded server-sent event streams (src/providers/testdata)
// served by httpc's fake server on 127.0.0.1 through the real client, whole or one chunk per byte
// so every split point of the decoders is crossed in one run; and helpers to run a turn and show
// its items as JSON lines. For the test binaries and benchmarks of the provider families.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include "config/provider.hpp"
#include "httpc/fake_server.hpp"
#include "providers/provider.hpp"
#include "rt/runtime.hpp"

namespace ow::providers::testing {

// The bytes of testdata/<name>.
std::string read_capture(std::string_view name);
// The content of one zstd frame (a compressed request body); a text in angle brackets when the
// bytes are not one.
std::string zstd_decompressed(std::string_view bytes);

enum class Delivery { whole, byte_by_byte };

// 200 with text/event-stream, chunked: the body in one chunk, or each byte its own chunk and write.
httpc::testing::Script sse_answer(std::string_view body, Delivery delivery, std::vector<std::string> extra_headers = {});
// Any status with a Content-Length body ("HTTP/1.1 {status} {reason}").
httpc::testing::Script plain_answer(int status, std::vector<std::string> headers, std::string_view body);

struct Answer {
  int status = 200;
  std::vector<std::string> headers;
  std::string body;
};
// One turn per answer, in order, against one fake server and the provider `make` builds for it;
// each turn's items shown (or "stream_turn failed: ...").
std::vector<std::vector<std::string>> turns_against_answers(
    rt::Runtime& runtime, const std::vector<Answer>& answers,
    const std::function<ProviderHandle(const httpc::testing::FakeServer&)>& make);

// A provider entry pointing at `url`; `key` with its format, or no authentication.
config::ProviderConfig provider_entry(config::ApiType api_type, std::string url,
                                      std::optional<std::pair<std::string, config::AuthFormat>> key = std::nullopt);

// A turn with the given user texts against a model whose wire name is `model`.
TurnRequest user_turn(std::vector<std::string> texts, std::string model = "m-1");

rt::Task<std::vector<TurnStreamItem>> drain(TurnStreamPtr stream);

// History entries and JSON for request tests.
core::Message user_message(std::string text);
core::Message assistant_message(std::vector<core::ContentBlock> blocks);
core::ContentBlock text_content(std::string text);
rl::Json parse_json(std::string_view text);

// One turn per delivery of `capture` (whole, then byte by byte), each against a fresh fake server
// and the provider `make` builds for it; the shown items, or "stream_turn failed: ..." lines.
std::vector<std::pair<Delivery, std::vector<std::string>>> replay_capture(
    rt::Runtime& runtime, std::string_view capture, const TurnRequest& request,
    const std::function<ProviderHandle(const httpc::testing::FakeServer&)>& make);
// stream_turn and the whole stream; the error of stream_turn itself when it fails.
rt::Task<std::expected<std::vector<TurnStreamItem>, ProviderError>> run_turn(ProviderHandle provider, TurnRequest request);

// Expected items.
TurnStreamItem block_start(std::uint32_t index, core::ContentBlockKind kind);
TurnStreamItem start_text(std::uint32_t index);
TurnStreamItem start_thinking(std::uint32_t index);
TurnStreamItem start_tool(std::uint32_t index, std::string id, std::string name,
                          std::optional<rl::Json> provider_metadata = std::nullopt);
TurnStreamItem delta(std::uint32_t index, core::BlockDeltaPayload payload);
TurnStreamItem text_delta(std::uint32_t index, std::string text);
TurnStreamItem thinking_delta(std::uint32_t index, std::string text);
TurnStreamItem input_delta(std::uint32_t index, std::string partial_json);
TurnStreamItem block_stop(std::uint32_t index);
TurnStreamItem usage(std::uint32_t input, std::uint32_t output, std::optional<std::uint32_t> cache_creation = std::nullopt,
                     std::optional<std::uint32_t> cache_read = std::nullopt);
TurnStreamItem failure(core::ProviderError error);
TurnStreamItem transport_failure(std::string message, core::TransportKind kind = core::TransportKind::other);

// An item as one line: the chunk's JSON, or "error " and the error's JSON.
std::string shown(const TurnStreamItem& item);
std::vector<std::string> shown(const std::vector<TurnStreamItem>& items);


}  // namespace ow::providers::testing
