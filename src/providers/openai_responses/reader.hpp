// The Responses turn reader: a spawned task per stream reads the raw body, cuts it into events
// with the scanner, decodes each payload by its own "type" (event-name lines are ignored), hands
// it to the event handler and forwards the chunks through a bounded queue of 32. An error is
// always the last item; a body that ends before a terminal event ends with a transport error.
// At the end it logs a stream summary and detail and, for warm requests, fills the usage slot.
//
// ResponsesEventReader is the part without I/O: bytes in, handler items out.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/options/resolved_selection.hpp"
#include "httpc/client.hpp"
#include "providers/openai_responses/events.hpp"
#include "providers/openai_responses/scanner.hpp"
#include "providers/provider.hpp"
#include "providers/warm.hpp"

namespace ow::providers::openai_responses {

inline constexpr std::string_view kSummaryTarget = "provider.openai.stream_summary";
inline constexpr std::string_view kDetailTarget = "provider.openai.stream_detail";

class ResponsesEventReader {
 public:
  ResponsesEventReader(std::string provider, std::string model, core::ResolvedSelectionV1 selection);

  // Scans the chunk's complete events and appends their items. After an error or the
  // end-of-stream marker (terminal()) nothing more is read.
  void feed(std::string_view chunk, std::vector<HandlerItem>& out);
  bool terminal() const { return terminal_; }
  ResponsesStreamTracker& tracker() { return state_.tracker; }
  const ResponsesStreamTracker& tracker() const { return state_.tracker; }

 private:
  void process_block(std::string_view block, std::vector<HandlerItem>& out);

  std::string provider_;
  std::string model_;
  core::ResolvedSelectionV1 selection_;
  std::string buffer_;
  SseScanState scan_;
  ResponsesHandlerState state_;
  bool terminal_ = false;
};

void log_stream_summary(std::string_view provider, const ResponsesStreamTracker& tracker);

// Sends the stream's request once more and answers the new response: used at most once per
// stream, when the service rejected the token before anything was delivered.
using ResponsesRetry = std::function<Task<std::expected<httpc::Response, core::ProviderError>>()>;

// The provider's call returns before any byte is read. `usage_slot` is given for warm requests.
TurnStreamPtr spawn_responses_reader(httpc::Response response, std::string provider, std::string model,
                                     core::ResolvedSelectionV1 selection, UsageSlot usage_slot, ResponsesRetry retry = {});

}  // namespace ow::providers::openai_responses
