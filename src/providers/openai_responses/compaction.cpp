#include "providers/openai_responses/compaction.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/record/api.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "providers/openai_responses/errors.hpp"
#include "providers/transport.hpp"

namespace ow::providers::openai_responses {

namespace {

using core::ProviderError;
using Step = std::expected<void, ProviderError>;

ProviderError malformed(std::string detail) { return ProviderError{ProviderError::ProtocolMalformed{std::move(detail)}}; }
ProviderError transport_other_compaction(std::string message) {
  return ProviderError{ProviderError::Transport{std::move(message), core::TransportKind::other, std::nullopt}};
}
ProviderError budget_error() {
  return malformed(fmt::format("native compaction response exceeded the {} byte limit", kNativeCompactionByteLimit));
}
ProviderError multiple_items() { return malformed("native compaction response contained multiple compaction items"); }

// a + b + c within the limit, without overflow.
bool within_budget(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0) {
  if (a > kNativeCompactionByteLimit || b > kNativeCompactionByteLimit - a) return false;
  return c <= kNativeCompactionByteLimit - a - b;
}

const boost::json::value* member(const boost::json::value& value, std::string_view name) {
  return value.is_object() ? value.get_object().if_contains(name) : nullptr;
}

std::optional<std::string> string_member(const boost::json::value* value, std::string_view name) {
  if (!value) return std::nullopt;
  const auto* m = member(*value, name);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

Step capture(const boost::json::value& item, NativeCompactionBufferState& state) {
  const std::optional<std::string> id = string_member(&item, "id");
  if (state.item) {
    if (state.item_id && id && *state.item_id == *id) return {};
    return std::unexpected(multiple_items());
  }
  if (state.item_id) return std::unexpected(multiple_items());
  std::string written;
  try {
    written = boost::json::serialize(item);
  } catch (const std::exception& e) {
    return std::unexpected(malformed(std::string("native compaction item could not be accounted: ").append(e.what())));
  }
  if (!within_budget(state.accounted_bytes, written.size())) return std::unexpected(budget_error());
  state.accounted_bytes += written.size();
  state.item_id = id;
  state.item = item;
  return {};
}

template <class T>
std::expected<T, std::string> parse_as(const boost::json::value& value) {
  auto parsed = rl::try_from_value<T>(value);
  if (!parsed) return std::unexpected(parsed.error().display());
  return std::move(*parsed);
}

Step handle(const boost::json::value& value, NativeCompactionBufferState& state) {
  const std::string type = string_member(&value, "type").value_or("");
  const auto* response = member(value, "response");
  if (type == "response.created") {
    state.response_id = string_member(response, "id");
  } else if (type == "response.output_item.added" || type == "response.output_item.done") {
    const auto* item = member(value, "item");
    if (!item || item->is_null() || string_member(item, "type") != "compaction") return {};
    return capture(*item, state);
  } else if (type == "response.completed") {
    if (auto id = string_member(response, "id")) state.response_id = std::move(id);
    const auto* usage = response ? member(*response, "usage") : nullptr;
    if (usage && !usage->is_null()) {
      auto parsed = parse_as<OpenAiUsage>(*usage);
      if (!parsed) return std::unexpected(malformed(fmt::format("invalid native compaction usage: {}", parsed.error())));
      state.usage = std::move(*parsed);
    }
    state.completed = true;
  } else if (type == "response.incomplete") {
    return std::unexpected(other_error("native_compaction_incomplete", "native compaction response ended incomplete"));
  } else if (type == "response.failed") {
    const auto* error = member(value, "error");
    if (!error || error->is_null()) error = response ? member(*response, "error") : nullptr;
    if (!error || error->is_null()) return std::unexpected(malformed("native compaction response.failed omitted error"));
    auto parsed = parse_as<OpenAiErrorBody>(*error);
    if (!parsed) return std::unexpected(malformed(fmt::format("invalid native compaction failure: {}", parsed.error())));
    return std::unexpected(classify_openai_error(*parsed, "response.failed"));
  } else if (type == "error") {
    boost::json::value built;
    const auto* error = member(value, "error");
    if (!error || error->is_null()) {
      boost::json::object object;
      const auto* code = member(value, "code");
      const auto* message = member(value, "message");
      object["code"] = code ? *code : boost::json::value(nullptr);
      object["message"] = message ? *message : boost::json::value(nullptr);
      built = std::move(object);
      error = &built;
    }
    auto parsed = parse_as<OpenAiErrorBody>(*error);
    if (!parsed) return std::unexpected(malformed(fmt::format("invalid native compaction error: {}", parsed.error())));
    return std::unexpected(classify_openai_error(*parsed, "error"));
  }
  return {};
}

bool ascii_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

Step process_native_compaction_buffer(const std::string& buffer, SseScanState& scan, NativeCompactionBufferState& state) {
  for (;;) {
    auto boundary = find_event_boundary(buffer, scan);
    if (!boundary) break;
    if (!within_budget(state.accounted_bytes, scan.pending(buffer))) return std::unexpected(budget_error());
    const std::string_view block = std::string_view(buffer).substr(scan.consumed, boundary->block_end - scan.consumed);
    scan.consume(*boundary);
    if (!base::is_valid_utf8(block)) return std::unexpected(malformed("native compaction stream contained invalid UTF-8"));
    const std::string data = join_data_lines(block);
    const std::string_view trimmed = base::trim_unicode_whitespace(data);
    if (trimmed.empty() || trimmed == "[DONE]") continue;
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(trimmed, ec);
    if (ec) return std::unexpected(malformed(fmt::format("invalid native compaction SSE event: {}", ec.message())));
    if (auto step = handle(value, state); !step) return step;
  }
  return {};
}

Step finalize_native_compaction_buffer(const std::string& buffer, const SseScanState& scan,
                                       const NativeCompactionBufferState& state) {
  for (std::size_t i = scan.consumed; i < buffer.size(); ++i)
    if (!ascii_whitespace(buffer[i])) return std::unexpected(transport_other_compaction("native compaction stream ended with a torn SSE event"));
  if (!state.completed) return std::unexpected(transport_other_compaction("native compaction stream ended before response.completed"));
  return {};
}

NativeCompactionReader::NativeCompactionReader(std::vector<rl::Json> retained_items) : retained_(std::move(retained_items)) {
  for (const auto& item : retained_) {
    const std::uint64_t size = boost::json::serialize(item).size();
    state_.accounted_bytes =
        size > UINT64_MAX - state_.accounted_bytes ? UINT64_MAX : state_.accounted_bytes + size;
  }
}

Step NativeCompactionReader::feed(std::string_view chunk) {
  if (!within_budget(state_.accounted_bytes, scan_.pending(buffer_), chunk.size())) return std::unexpected(budget_error());
  buffer_.append(chunk);
  scan_.strip_leading_bom(buffer_);
  if (auto step = process_native_compaction_buffer(buffer_, scan_, state_); !step) return step;
  scan_.settle_chunk(buffer_);
  scan_.compact(buffer_);
  return {};
}

std::expected<NativeCompactionResult, ProviderError> NativeCompactionReader::finish() {
  using Result = std::expected<NativeCompactionResult, ProviderError>;
  OW_TRY(finalize_native_compaction_buffer(buffer_, scan_, state_));
  if (!state_.item) return Result(std::unexpect, malformed("native compaction response contained no compaction item"));
  auto opaque = core::NativeOpaqueItemV1::make(std::move(*state_.item));
  if (!opaque)
    return Result(std::unexpect, other_error("native_compaction_invalid_result", std::string(core::display(opaque.error()))));
  auto continuation = core::NativeContinuationV1::make(std::move(retained_), std::move(*opaque));
  if (!continuation)
    return Result(std::unexpect,
                  other_error("native_compaction_invalid_result", std::string(core::display(continuation.error()))));
  if (!state_.usage) return Result(std::unexpect, malformed("native compaction response.completed omitted usage"));
  core::NativeCompactionUsageV1 usage;
  usage.input_tokens = state_.usage->input_tokens;
  usage.output_tokens = state_.usage->output_tokens;
  if (state_.usage->input_tokens_details) usage.cache_read_input_tokens = state_.usage->input_tokens_details->cached_tokens;
  return NativeCompactionResult{std::move(*continuation), usage, std::move(state_.response_id)};
}

rt::Task<std::expected<NativeCompactionResult, ProviderError>> native_compaction_stream(httpc::Response response,
                                                                                       std::vector<rl::Json> retained_items) {
  using Result = std::expected<NativeCompactionResult, ProviderError>;
  NativeCompactionReader reader(std::move(retained_items));
  for (;;) {
    auto chunk = co_await response.body.next();
    if (!chunk) co_return Result(std::unexpect, transport::from_http_client_error(chunk.error()));
    if (!*chunk) break;
    OW_CO_TRY(std::ignore, reader.feed(**chunk));
  }
  co_return reader.finish();
}

}  // namespace ow::providers::openai_responses
