#include "core/error/provider_metadata.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace ow::core {
namespace {

// Decodes one UTF-8 sequence at `i`; malformed bytes decode as U+FFFD, one byte each, so the
// normalized text is always valid UTF-8.
char32_t decode_at(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if (b0 >= 0xC2 && b0 < 0xE0 && cont(1)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x1F) << 6) | byte(1);
    i += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      i += 3;
      return c;
    }
  }
  if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) && cont(2) && cont(3)) {
    char32_t c = (static_cast<char32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      i += 4;
      return c;
    }
  }
  ++i;
  return 0xFFFD;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view phase_label(ProviderErrorPhase phase) {
  switch (phase) {
    case ProviderErrorPhase::http_response: return "HTTP response";
    case ProviderErrorPhase::sse_event: return "SSE event";
    case ProviderErrorPhase::local_pre_send_guard: return "local pre-send guard";
  }
  return "HTTP response";
}

std::optional<std::string> normalize_detail_text(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size() && chars < MODEL_NOT_FOUND_DETAIL_MAX_CHARS) {
    char32_t c = decode_at(text, i);
    if (is_control(c) || is_unicode_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      ++chars;
      pending_space = false;
      // The space itself may be the 300th character; a cut there leaves it trailing.
      if (chars == MODEL_NOT_FOUND_DETAIL_MAX_CHARS) break;
    }
    base::append_utf8(out, c);
    ++chars;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<HookBlockDetailV1> HookBlockDetailV1::create(std::string_view text) {
  auto normalized = normalize_detail_text(text);
  if (!normalized) return std::nullopt;
  HookBlockDetailV1 d;
  d.text_ = std::move(*normalized);
  return d;
}

std::optional<ModelNotFoundDetail> ModelNotFoundDetail::create(std::string_view text) {
  auto normalized = normalize_detail_text(text);
  if (!normalized) return std::nullopt;
  ModelNotFoundDetail d;
  d.text_ = std::move(*normalized);
  return d;
}

std::optional<ModelNotFoundDetail> ModelNotFoundDetail::from_message(const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  return create(*message);
}

}  // namespace ow::core
