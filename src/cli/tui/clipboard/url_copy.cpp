#include "cli/tui/clipboard/url_copy.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "core/catalog/redirect_url.hpp"

namespace ow::cli::tui {

namespace {

// The standard URL syntax percent-encodes a space in the path, query or fragment where the
// strict grammar our parser checks refuses it; a space in the scheme or host stays a fault.
std::string spaces_encoded_past_the_host(std::string_view text) {
  std::size_t from = 0;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    from = colon + 1;
    if (text.substr(from).starts_with("//")) from = text.find_first_of("/?#", from + 2);
  }
  std::string out(text.substr(0, std::min(from, text.size())));
  for (std::size_t i = out.size(); i < text.size(); ++i) {
    if (text[i] == ' ') out += "%20";
    else out += text[i];
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> validate_clipboard_url(std::string_view text) {
  const auto parsed = core::parse_url(spaces_encoded_past_the_host(text));
  if (!parsed) {
    // The parser words some causes with the prefix already.
    std::string_view cause = parsed.error().message;
    if (cause.starts_with("invalid URL: ")) cause.remove_prefix(13);
    return std::unexpected("invalid URL: " + std::string(cause));
  }
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return std::unexpected("unsupported URL scheme: " + parsed->scheme);
  }
  return std::string(text);
}

std::expected<void, std::string> url_copy_result(const ClipboardWriteOutcome& outcome) {
  using O = ClipboardWriteOutcome;
  return std::visit(
      [](const auto& o) -> std::expected<void, std::string> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, O::SentByEscape> || std::is_same_v<T, O::CopiedLocally>) {
          return {};
        } else if constexpr (std::is_same_v<T, O::TooLarge>) {
          return std::unexpected(std::string("URL exceeded clipboard size cap"));
        } else if constexpr (std::is_same_v<T, O::EscapeWriteFailed>) {
          return std::unexpected("OSC-52 write failed: " + o.error);
        } else if constexpr (std::is_same_v<T, O::LocalCopyFailed>) {
          return std::unexpected("clipboard write failed: " + o.local_error);
        } else {
          return std::unexpected("no clipboard transport available: " + o.message);
        }
      },
      outcome.v);
}

std::expected<void, std::string> copy_to_clipboard_capped(Clipboard& clipboard, std::string_view text) {
  const auto url = validate_clipboard_url(text);
  if (!url) return std::unexpected(url.error());
  return url_copy_result(clipboard.copy(*url, kUrlCopyCap));
}

}  // namespace ow::cli::tui
