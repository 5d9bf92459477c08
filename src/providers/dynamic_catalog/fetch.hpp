// What the three catalog services' fetches share: one GET, its non-success statuses mapped to
// provider errors the same way for each, and the body read as a JSON document.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/record/json_tree.hpp"
#include "core/error/provider_error.hpp"
#include "httpc/client.hpp"
#include "rt/task.hpp"

namespace ow::providers::dynamic_catalog {

// 401/403 auth_failed, 404 model_not_found without a model, 429 rate_limited (with the integer
// Retry-After only when `read_retry_after`), any other "{service} catalog endpoint returned
// HTTP {code} {reason}" (transport, kind other). The body is not read.
core::ProviderError map_catalog_status(std::string_view service, const httpc::Response& response, bool read_retry_after);

// Sends the prepared GET: a send failure is "{service} catalog fetch failed: {error}" (transport,
// kind other), a status outside 200..299 the mapping above.
rt::Task<std::expected<httpc::Response, core::ProviderError>> send_catalog_request(httpc::Client client,
                                                                                   httpc::Request request,
                                                                                   std::string service,
                                                                                   bool read_retry_after);

// The whole body as a JSON document: other `code` "failed to parse {what} response: {error}"
// when it cannot be read or is not JSON.
rt::Task<std::expected<rl::JsonTree, core::ProviderError>> read_catalog_document(httpc::Response response,
                                                                                 std::string code, std::string what);

}  // namespace ow::providers::dynamic_catalog
