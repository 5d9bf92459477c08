#include "tui_text/sanitize.hpp"

#include "tui_kit/unicode/graphemes.hpp"

namespace ow::tui_text {
namespace {

constexpr std::string_view kSanitizeReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;   // start of the run of bytes not yet copied
  std::size_t i = 0;
  const auto replace = [&](std::size_t length) {
    out.append(text.substr(kept, i - kept));
    out.append(kSanitizeReplacement);
    i += length;
    kept = i;
  };
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if ((byte >= 0x20 && byte != 0x7F) || byte == '\t' || byte == '\n') {
        ++i;
      } else {
        replace(1);
      }
      continue;
    }
    const tui::DecodedChar c = tui::decode_char(text, i);
    if (!c.valid || c.code_point <= 0x9F) {
      replace(c.length);
    } else {
      i += c.length;
    }
  }
  out.append(text.substr(kept));
  return out;
}

}  // namespace ow::tui_text
