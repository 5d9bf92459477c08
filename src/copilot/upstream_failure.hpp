// How a forwarded Copilot model request failed upstream: credential refusals, transient failures
// (with the server's Retry-After), and rejections with the error code and a short excerpt of the
// error body, redacted of credentials. For the client errors that carry a reason, the start of
// the body is read ahead for that; the CLI still receives the whole body, in order.
#pragma once

#include "copilot/boundary.hpp"
#include "rt/task.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ow::copilot {

inline constexpr std::size_t kErrorBodyCaptureLimit = 16384;
inline constexpr std::size_t kExcerptLimit = 512;

// Client errors other than 401, 403, 408 and 429 have their body read ahead.
bool reads_error_body(int status);
// A signed decimal after trimming; dates, fractions and overflow give nothing.
std::optional<std::int64_t> parse_retry_after(std::string_view value);
// "error"."code", else the top-level "code", as trimmed non-empty text.
std::optional<std::string> error_code_of(std::string_view body_prefix);
// Collapsed to one line, trimmed, credentials redacted, cut to 512 characters plus "...".
std::optional<std::string> body_excerpt(std::string_view body_prefix);
std::string redact_credentials(std::string_view collapsed);

// The failure a head (and the body prefix read ahead, when there is one) shows; nothing below 400.
std::optional<UpstreamFailure> classify_response(int status, const HeaderList& headers, const std::optional<std::string>& body_prefix);

// Classifies an answer, reading the error body ahead where the status calls for it; the body to
// hand on replays what was read, then the rest (or the read error).
rt::Task<std::pair<std::optional<UpstreamFailure>, std::unique_ptr<BoundaryBody>>> classify_upstream(
    int status, HeaderList headers, std::unique_ptr<BoundaryBody> body, std::shared_ptr<CancelSignal> cancel);

}  // namespace ow::copilot
