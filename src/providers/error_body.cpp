#include "providers/error_body.hpp"

#include <boost/json/parse.hpp>

#include "base/utf8.hpp"
#include "core/options/text_quote.hpp"
#include "rt/timeout.hpp"

namespace ow::providers {

namespace {

rt::Task<std::optional<BoundedErrorBody>> read_bounded(httpc::ByteStream body) {
  std::string kept;
  kept.reserve(kBoundedErrorBodyLimit);
  for (;;) {
    auto frame = co_await body.next();
    if (!frame) co_return std::nullopt;
    if (!*frame) co_return BoundedErrorBody{base::utf8_lossy(kept), false};
    const std::size_t room = kBoundedErrorBodyLimit - kept.size();
    const std::string& bytes = **frame;
    kept.append(bytes, 0, std::min(room, bytes.size()));
    if (bytes.size() > room || kept.size() == kBoundedErrorBodyLimit)
      co_return BoundedErrorBody{base::utf8_lossy(kept), true};
  }
}

}  // namespace

rt::Task<std::optional<BoundedErrorBody>> read_bounded_error_body(httpc::ByteStream body) {
  auto read = read_bounded(std::move(body));
  auto outcome = co_await rt::timeout(kBoundedErrorBodyTimeout, std::move(read));
  if (!outcome) co_return std::nullopt;
  co_return std::move(*outcome);
}

bool http_body_carries_capacity_code(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(text, ec);
  if (ec || !parsed.is_object()) return false;
  const auto& object = parsed.get_object();
  const boost::json::value* code = nullptr;
  if (const auto* error = object.if_contains("error"); error && error->is_object())
    code = error->get_object().if_contains("code");
  if (!code) code = object.if_contains("code");
  if (!code || !code->is_string()) return false;
  const auto& c = code->get_string();
  return c == "server_is_overloaded" || c == "slow_down" || c == "no_capacity";
}

std::string collapse_whitespace(std::string_view text, bool lower_ascii) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = core::next_code_point(text, i);
    if (base::is_unicode_whitespace(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    for (std::size_t k = at; k < i; ++k) {
      const char b = text[k];
      out += (lower_ascii && b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : b;
    }
  }
  return out;
}

}  // namespace ow::providers
