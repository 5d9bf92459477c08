#include "copilot/upstream_failure.hpp"

#include "base/utf8.hpp"
#include "rt/select.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <array>
#include <deque>
#include <limits>

namespace ow::copilot {
namespace {

namespace json = boost::json;

constexpr std::array<std::string_view, 6> kTokenPrefixes = {"gho_", "ghp_", "ghu_", "ghs_", "github_pat_", "sk-"};

bool is_separator(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || base::is_unicode_whitespace(c); }

bool is_token_delimiter(char32_t c) {
  return base::is_unicode_whitespace(c) || c == '"' || c == '\'' || c == ',' || c == ']' || c == '}';
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Skips a credential: every character up to, not including, the first delimiter.
std::size_t skip_credential(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    auto [c, length] = base::decode_utf8_at(text, at);
    if (is_token_delimiter(c)) break;
    at += length;
  }
  return at;
}

std::string collapse(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t at = 0; at < text.size();) {
    auto [c, length] = base::decode_utf8_at(text, at);
    if (is_separator(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::optional<std::string> text_code(const json::value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view code = base::trim_unicode_whitespace(value->as_string());
  if (code.empty()) return std::nullopt;
  return std::string(code);
}

std::optional<std::string_view> header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (ascii_iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

// Replays the chunks read ahead, then the rest of the upstream body or the read error.
class ReplayBody final : public BoundaryBody {
 public:
  ReplayBody(std::deque<std::string> chunks, std::unique_ptr<BoundaryBody> rest, std::optional<std::string> error, bool ended)
      : chunks_(std::move(chunks)), rest_(std::move(rest)), error_(std::move(error)), ended_(ended) {}
  rt::Task<std::expected<std::optional<std::string>, std::string>> next() override {
    using Item = std::expected<std::optional<std::string>, std::string>;
    if (!chunks_.empty()) {
      std::string chunk = std::move(chunks_.front());
      chunks_.pop_front();
      co_return Item(std::move(chunk));
    }
    if (error_) {
      std::string error = std::move(*error_);
      error_.reset();
      ended_ = true;
      co_return std::unexpected(std::move(error));
    }
    if (ended_ || !rest_) co_return Item(std::nullopt);
    auto reading = rest_->next();
    co_return co_await std::move(reading);
  }

 private:
  std::deque<std::string> chunks_;
  std::unique_ptr<BoundaryBody> rest_;
  std::optional<std::string> error_;
  bool ended_ = false;
};

rt::Task<std::expected<std::optional<std::string>, std::string>> read_chunk(BoundaryBody* body) {
  auto reading = body->next();
  co_return co_await std::move(reading);
}

}  // namespace

bool reads_error_body(int status) {
  return status >= 400 && status <= 499 && status != 401 && status != 403 && status != 408 && status != 429;
}

std::optional<std::int64_t> parse_retry_after(std::string_view value) {
  std::string_view text = base::trim_unicode_whitespace(value);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number so that the smallest value fits.
  std::int64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (result < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    result = result * 10 - digit;
  }
  if (negative) return result;
  if (result == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -result;
}

std::optional<std::string> error_code_of(std::string_view body_prefix) {
  boost::system::error_code error;
  json::value parsed = json::parse(body_prefix, error);
  if (error || !parsed.is_object()) return std::nullopt;
  const json::object& object = parsed.as_object();
  if (const json::value* inner = object.if_contains("error"); inner && inner->is_object())
    if (auto code = text_code(inner->as_object().if_contains("code"))) return code;
  return text_code(object.if_contains("code"));
}

std::string redact_credentials(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    if (rest.size() >= 7 && ascii_iequals(rest.substr(0, 7), "bearer ")) {
      out += "Bearer [REDACTED]";
      at = skip_credential(text, at + 7);
      continue;
    }
    bool redacted = false;
    for (std::string_view prefix : kTokenPrefixes) {
      if (!rest.starts_with(prefix)) continue;
      out += "[REDACTED]";
      at = skip_credential(text, at + prefix.size());
      redacted = true;
      break;
    }
    if (redacted) continue;
    const std::size_t length = base::decode_utf8_at(text, at).second;
    out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

std::optional<std::string> body_excerpt(std::string_view body_prefix) {
  const std::string collapsed = collapse(base::utf8_lossy(body_prefix));
  const std::string_view trimmed = base::trim_unicode_whitespace(collapsed);
  if (trimmed.empty()) return std::nullopt;
  std::string redacted = redact_credentials(trimmed);
  std::size_t at = 0;
  std::size_t characters = 0;
  while (at < redacted.size() && characters < kExcerptLimit) {
    at += base::decode_utf8_at(redacted, at).second;
    ++characters;
  }
  if (at < redacted.size()) {
    redacted.resize(at);
    redacted += "...";
  }
  return redacted;
}

std::optional<UpstreamFailure> classify_response(int status, const HeaderList& headers, const std::optional<std::string>& body_prefix) {
  if (status < 400) return std::nullopt;
  const auto code = static_cast<std::uint16_t>(status);
  if (status == 401 || status == 403)
    return UpstreamFailure{UpstreamFailure::Auth{code, fmt::format("Copilot model request rejected the credential with HTTP {}", status)}};
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
    std::optional<std::int64_t> retry_after;
    if (auto value = header(headers, "retry-after")) retry_after = parse_retry_after(*value);
    return UpstreamFailure{
        UpstreamFailure::Transient{code, retry_after, fmt::format("Copilot model request failed with HTTP {}", status)}};
  }
  UpstreamFailure::Rejected rejected{code, std::nullopt, std::nullopt, {}};
  if (body_prefix) {
    rejected.error_code = error_code_of(*body_prefix);
    rejected.body_excerpt = body_excerpt(*body_prefix);
  }
  rejected.detail = rejected.body_excerpt ? fmt::format("Copilot model request was rejected with HTTP {}: {}", status, *rejected.body_excerpt)
                                          : fmt::format("Copilot model request was rejected with HTTP {}", status);
  return UpstreamFailure{std::move(rejected)};
}

rt::Task<std::pair<std::optional<UpstreamFailure>, std::unique_ptr<BoundaryBody>>> classify_upstream(
    int status, HeaderList headers, std::unique_ptr<BoundaryBody> body, std::shared_ptr<CancelSignal> cancel) {
  if (!reads_error_body(status)) co_return std::make_pair(classify_response(status, headers, std::nullopt), std::move(body));
  std::deque<std::string> chunks;
  std::size_t gathered = 0;
  bool ended = false;
  std::optional<std::string> read_error;
  while (gathered < kErrorBodyCaptureLimit) {
    auto notified = cancel->notified();
    if (cancel->fired()) break;
    auto reading = rt::spawn(read_chunk(body.get()), "copilot-error-body");
    rt::AbortOnDrop guard(reading.abort_handle());
    auto racing = rt::select_biased(reading.on_join(), std::move(notified));
    auto winner = co_await std::move(racing);
    if (winner.index() == 1) break;
    guard.release();
    auto joined = std::move(std::get<0>(winner));
    if (!joined) {
      read_error = "the Copilot model response body could not be read";
      break;
    }
    auto chunk = std::move(*joined);
    if (!chunk) {
      read_error = std::move(chunk.error());
      break;
    }
    if (!*chunk) {
      ended = true;
      break;
    }
    gathered = gathered > std::numeric_limits<std::size_t>::max() - (*chunk)->size() ? std::numeric_limits<std::size_t>::max()
                                                                                      : gathered + (*chunk)->size();
    chunks.push_back(std::move(**chunk));
  }
  std::optional<std::string> prefix;
  if (!read_error) {
    prefix.emplace();
    for (const std::string& chunk : chunks) {
      if (prefix->size() >= kErrorBodyCaptureLimit) break;
      prefix->append(chunk, 0, kErrorBodyCaptureLimit - prefix->size());
    }
  }
  auto failure = classify_response(status, headers, prefix);
  co_return std::make_pair(std::move(failure), std::unique_ptr<BoundaryBody>(std::make_unique<ReplayBody>(
                                                   std::move(chunks), std::move(body), std::move(read_error), ended)));
}

}  // namespace ow::copilot
