// web_fetch's `extract`: a small model (the "mini" tier) answers the request from the fetched
// document, one streamed turn per candidate of the tier's route, with a time-out on the stream's
// start and on every gap between its items.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/effective_config.hpp"
#include "core/error/tool_error.hpp"
#include "daemon/model_routing/routing_catalog.hpp"
#include "daemon/web/fetch.hpp"
#include "providers/provider.hpp"
#include "rt/task.hpp"

namespace ow::daemon::web {

inline constexpr std::size_t kExtractionDocumentChars = 60000;
inline constexpr std::size_t kExtractionAnswerChars = 20000;

// What an extraction reads from the daemon, per call.
struct ExtractionServices {
  // Null: no routing catalog (an empty one is used).
  std::function<std::shared_ptr<const model_routing::ModelRoutingCatalog>()> catalog;
  // Null when no provider has the name.
  std::function<std::shared_ptr<providers::Provider>(const std::string&)> provider;
  std::optional<std::string> session_id;
};

// 30 s, or OSTRAWIND_TEST_EXTRACTION_STREAM_IDLE_TIMEOUT_MS when it is a whole number above 0.
std::chrono::milliseconds extraction_stream_idle_timeout();
std::string extraction_provider_failure_reason(const core::ProviderError& error);
std::string extraction_user_prompt(const FetchedDocument& document, const std::string& request);

rt::Task<std::expected<WebFetchExtractResponse, core::ToolError>> run_extraction(
    std::shared_ptr<const ExtractionServices> services, std::shared_ptr<const config::Config> config,
    FetchedDocument document, bool cached, std::string request);

}  // namespace ow::daemon::web
