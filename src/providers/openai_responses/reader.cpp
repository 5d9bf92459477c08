#include "providers/openai_responses/reader.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/utf8.hpp"
#include "providers/bounds.hpp"
#include "providers/channel_stream.hpp"
#include "providers/sse_unknown_event.hpp"
#include "providers/transport.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"

namespace ow::providers::openai_responses {

namespace {

constexpr std::string_view kReaderTarget = "ostrawind_providers::openai::stream";

core::ProviderError malformed(std::string detail) {
  return core::ProviderError{core::ProviderError::ProtocolMalformed{std::move(detail)}};
}

const boost::json::value* member(const boost::json::value& value, std::string_view name) {
  return value.is_object() ? value.get_object().if_contains(name) : nullptr;
}

std::string string_member(const boost::json::value& value, std::string_view name) {
  const auto* m = member(value, name);
  return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

std::string keys_of(const boost::json::value& value) {
  std::string out = "[";
  if (value.is_object())
    for (const auto& m : value.get_object()) {
      if (out.size() > 1) out += ',';
      out.append(m.key());
    }
  return out.append("]");
}

std::string counts_text(const std::map<std::string, std::uint64_t>& counts) {
  boost::json::object object;
  for (const auto& [k, v] : counts) object[k] = v;
  return boost::json::serialize(object);
}

void count_block(ResponsesStreamTracker& t, const boost::json::value& value, const std::string& type) {
  if (!type.empty()) ++t.known_event_counts[type];
  else t.unknown_event_count = saturating_add<std::uint64_t>(t.unknown_event_count, 1);
  if (const auto* seq = member(value, "sequence_number")) {
    if (seq->is_uint64()) t.last_sequence_number = seq->get_uint64();
    else if (seq->is_int64() && seq->get_int64() >= 0) t.last_sequence_number = static_cast<std::uint64_t>(seq->get_int64());
  }
  if (!t.response_id && (type == "response.created" || type == "response.completed" || type == "response.incomplete"))
    if (const auto* response = member(value, "response"))
      if (const auto* id = member(*response, "id"); id && id->is_string()) t.response_id = std::string(id->get_string());
  if (type == "response.output_item.added") {
    if (const auto* item = member(value, "item")) {
      const std::string kind = string_member(*item, "type");
      if (kind == "reasoning") ++t.reasoning_item_count;
      if (kind == "function_call") ++t.function_call_count;
    }
  } else if (type == "response.reasoning_summary_text.delta") {
    ++t.reasoning_summary_delta_count;
  } else if (type == "response.output_text.delta") {
    ++t.output_text_delta_count;
  }
}

void note_unknown(std::string_view provider, std::string_view model, std::string_view data, const std::string& type) {
  const std::string event_type = type.empty() ? std::string("<no-type>") : type;
  if (!sse_unknown_event::record(provider, model, event_type))
    OW_LOG_DEBUG(kReaderTarget, "ignoring unknown OpenAI event type", {"data", data}, {"provider", provider}, {"model", model},
                 {"event_type", event_type}, {"first_detection", true});
  else
    OW_LOG_DEBUG(kReaderTarget, "ignoring unknown OpenAI event type", {"provider", provider}, {"model", model},
                 {"event_type", event_type});
}

}  // namespace

ResponsesEventReader::ResponsesEventReader(std::string provider, std::string model, core::ResolvedSelectionV1 selection)
    : provider_(std::move(provider)), model_(std::move(model)), selection_(std::move(selection)) {}

void ResponsesEventReader::feed(std::string_view chunk, std::vector<HandlerItem>& out) {
  if (terminal_) return;
  buffer_.append(chunk);
  scan_.strip_leading_bom(buffer_);
  while (!terminal_) {
    auto boundary = find_event_boundary(buffer_, scan_);
    if (!boundary) break;
    process_block(std::string_view(buffer_).substr(scan_.consumed, boundary->block_end - scan_.consumed), out);
    scan_.consume(*boundary);
  }
  scan_.settle_chunk(buffer_);
  scan_.compact(buffer_);
}

void ResponsesEventReader::process_block(std::string_view block, std::vector<HandlerItem>& out) {
  auto& t = state_.tracker;
  auto finish = [&](core::ProviderError error) {
    out.push_back(HandlerItem{std::move(error)});
    terminal_ = true;
  };
  if (!base::is_valid_utf8(block)) {
    t.malformed_event_count = saturating_add<std::uint64_t>(t.malformed_event_count, 1);
    return finish(malformed("sse utf8: invalid UTF-8 in event block"));
  }
  const std::string data = join_data_lines(block);
  const std::string_view trimmed = base::trim_unicode_whitespace(data);
  if (trimmed.empty() || trimmed == "[DONE]") return;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(data, ec);
  if (ec) {
    t.malformed_event_count = saturating_add<std::uint64_t>(t.malformed_event_count, 1);
    return finish(malformed(fmt::format("event decode: {}", ec.message())));
  }
  const std::string type = string_member(value, "type");
  count_block(t, value, type);
  if (!event_kind_index(type)) return note_unknown(provider_, model_, data, type);
  auto event = rl::try_from_value<OpenAiEvent>(value);
  if (!event) {
    const std::string error = event.error().display();
    OW_LOG_DEBUG(kReaderTarget, "failed to decode known OpenAI event", {"event_type", type}, {"keys", keys_of(value)},
                 {"error", error});
    return finish(malformed(fmt::format("event decode: {}", error)));
  }
  const std::size_t before = out.size();
  handle_event(out, std::move(*event), provider_, state_, selection_);
  for (std::size_t i = before; i < out.size(); ++i)
    if (!std::holds_alternative<core::TurnChunk>(out[i].v)) terminal_ = true;
}

void log_stream_summary(std::string_view provider, const ResponsesStreamTracker& t) {
  OW_LOG_INFO(kSummaryTarget, "OpenAI Responses-API stream summary", {"provider", provider},
              {"terminal_event", t.terminal_event.value_or("")}, {"premature_eof", t.premature_end},
              {"consumer_closed", t.consumer_closed}, {"reasoning_item_count", t.reasoning_item_count},
              {"reasoning_summary_delta_count", t.reasoning_summary_delta_count},
              {"output_text_delta_count", t.output_text_delta_count}, {"function_call_count", t.function_call_count},
              {"reasoning_tokens", t.reasoning_tokens.value_or(0)}, {"output_tokens", t.output_tokens.value_or(0)},
              {"input_tokens", t.input_tokens.value_or(0)}, {"cached_tokens", t.cached_tokens.value_or(0)},
              {"cache_write_tokens", t.cache_write_tokens.value_or(0)},
              {"visible_output_emitted", t.output_text_delta_count > 0 || t.function_call_count > 0});
}

namespace {

struct ReaderTask {
  httpc::ByteStream body;
  TurnStreamSender tx;
  std::string provider;
  std::string model;
  core::ResolvedSelectionV1 selection;
  UsageSlot usage_slot;
  ResponsesRetry retry;
  ResponsesEventReader reader;
  bool consumer_closed = false;
  bool read_failed = false;   // the read error was delivered
  bool delivered = false;     // a chunk reached the consumer
};

// False when the consumer is gone.
Task<bool> deliver(ReaderTask* r, TurnStreamItem item) {
  const bool chunk = item.has_value();
  auto sent = co_await r->tx.send(std::move(item));
  if (!sent) r->consumer_closed = true;
  else if (chunk) r->delivered = true;
  co_return sent.has_value();
}

Task<void> finish(ReaderTask* r) {
  auto& t = r->reader.tracker();
  if (r->consumer_closed || r->tx.is_closed()) {
    t.consumer_closed = true;
  } else if (!r->reader.terminal() && !r->read_failed) {
    TurnStreamItem item(std::unexpect, core::ProviderError{core::ProviderError::Transport{
                                           "stream ended before response.completed", core::TransportKind::other, std::nullopt}});
    const bool sent = co_await deliver(r, std::move(item));
    if (sent) t.premature_end = true;
    else t.consumer_closed = true;
  }
  log_stream_summary(r->provider, t);
  if (r->usage_slot) {
    std::lock_guard lock(r->usage_slot->mutex);
    r->usage_slot->usage = WarmUsage{t.input_tokens, t.cached_tokens, t.cache_write_tokens, t.output_tokens};
  }
  OW_LOG_DEBUG(kDetailTarget, "OpenAI Responses-API stream detail", {"provider", r->provider},
               {"response_id", t.response_id.value_or("")}, {"consumer_closed", t.consumer_closed},
               {"last_sequence_number", t.last_sequence_number.value_or(0)},
               {"known_event_counts", counts_text(t.known_event_counts)}, {"unknown_event_count", t.unknown_event_count},
               {"malformed_event_count", t.malformed_event_count});
}

bool retry_available(const ReaderTask* r, const core::ProviderError& error) {
  return std::holds_alternative<core::ProviderError::AuthFailed>(error.v) && !r->delivered && r->retry;
}

enum class Next { read, stop, retry };

Task<Next> deliver_items(ReaderTask* r, std::vector<HandlerItem> items) {
  for (auto& item : items) {
    if (auto* chunk = std::get_if<core::TurnChunk>(&item.v)) {
      const auto delivered = co_await deliver(r, TurnStreamItem(std::move(*chunk)));
      if (!delivered) co_return Next::stop;
    } else if (auto* error = std::get_if<core::ProviderError>(&item.v)) {
      if (retry_available(r, *error)) co_return Next::retry;
      co_await deliver(r, TurnStreamItem(std::unexpect, std::move(*error)));
      co_return Next::stop;
    } else {
      co_return Next::stop;   // the end-of-stream marker
    }
  }
  co_return Next::read;
}

// The one retry of the stream, raced against the consumer closing; true when a new response
// replaced the old one and reading starts again from a fresh state.
Task<bool> retry_stream(ReaderTask* r) {
  ResponsesRetry action = std::move(r->retry);
  r->retry = nullptr;
  auto handle = rt::spawn(action(), "responses-reader-retry");
  auto won = co_await rt::select_biased(r->tx.on_closed(), handle.on_join());
  if (won.index() == 0) {
    handle.abort();
    r->consumer_closed = true;
    co_return false;
  }
  auto joined = std::move(std::get<1>(won));
  std::expected<httpc::Response, core::ProviderError> response =
      joined ? std::move(*joined)
             : std::expected<httpc::Response, core::ProviderError>(
                   std::unexpect, core::ProviderError{core::ProviderError::Transport{
                                      "transport error", core::TransportKind::other, std::nullopt}});
  if (!response) {
    co_await deliver(r, TurnStreamItem(std::unexpect, std::move(response.error())));
    r->read_failed = true;
    co_return false;
  }
  r->body = std::move(response->body);
  r->reader = ResponsesEventReader(r->provider, r->model, r->selection);
  co_return true;
}

Task<void> run_reader(std::unique_ptr<ReaderTask> task) {
  ReaderTask* r = task.get();
  for (;;) {
    auto won = co_await rt::select_biased(r->tx.on_closed(), r->body.on_readable());
    if (won.index() == 0) {
      r->consumer_closed = true;
      break;
    }
    auto chunk = co_await r->body.next();
    if (!chunk) {
      core::ProviderError error = transport::from_http_client_error(chunk.error());
      if (retry_available(r, error)) {
        if (co_await retry_stream(r)) continue;
        break;
      }
      co_await deliver(r, TurnStreamItem(std::unexpect, std::move(error)));
      r->read_failed = true;
      break;
    }
    if (!*chunk) break;
    std::vector<HandlerItem> items;
    r->reader.feed(**chunk, items);
    const Next next = co_await deliver_items(r, std::move(items));
    if (next == Next::retry) {
      if (co_await retry_stream(r)) continue;
      break;
    }
    if (next == Next::stop || r->reader.terminal()) break;
  }
  co_await finish(r);
}

}  // namespace

TurnStreamPtr spawn_responses_reader(httpc::Response response, std::string provider, std::string model,
                                     core::ResolvedSelectionV1 selection, UsageSlot usage_slot, ResponsesRetry retry) {
  auto [tx, stream] = turn_stream_channel();
  ResponsesEventReader reader(provider, model, selection);
  auto task = std::make_unique<ReaderTask>(ReaderTask{std::move(response.body), std::move(tx), provider, std::move(model),
                                                      std::move(selection), std::move(usage_slot), std::move(retry),
                                                      std::move(reader), false, false, false});
  rt::spawn(run_reader(std::move(task)), "responses-reader");
  return std::move(stream);
}

}  // namespace ow::providers::openai_responses
