// What the browser logins of `auth mcp` and `auth provider` share: opening the authorization
// URL (or, when that fails, copying it to the clipboard) and the pasted-URL reader that races
// the loopback callback.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "rt/oneshot.hpp"

namespace ow::cli::commands::auth::shared {

enum class UrlLabel : std::uint8_t { mcp, generic };
// Copies the URL to the clipboard and says how that went, in one sentence.
std::string authorization_url_link(std::string_view url, UrlLabel label);

// Opens the URL with $BROWSER (split on blanks, the URL appended) or xdg-open; the error text
// when it could not be started or exited with a failure.
std::expected<void, std::string> open_in_browser(std::string_view url);

// The effect behind `open_url`, so that tests record instead of opening.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual std::expected<void, std::string> open(std::string_view url) = 0;
};
class BrowserUrlOpener final : public UrlOpener {
 public:
  std::expected<void, std::string> open(std::string_view url) override { return open_in_browser(url); }
};

struct OpenUrlError {
  enum class Kind : std::uint8_t { invalid_url, open_failed };
  Kind kind = Kind::invalid_url;
  std::string message;   // "invalid URL: {}", "unsupported URL scheme: {}", or the opener's error
};
// Only absolute http and https URLs reach the opener.
std::expected<void, OpenUrlError> open_url(std::string_view url, UrlOpener& opener);

// Opens the URL; when that fails, prints "Could not open browser automatically: {}" and the
// clipboard's line.
void open_or_copy(std::string_view url, UrlLabel label, UrlOpener& opener);

using PasteAnswer = std::expected<std::string, std::string>;
// One line of standard input, read on a detached thread.
rt::oneshot::Receiver<PasteAnswer> spawn_paste_reader();

}  // namespace ow::cli::commands::auth::shared
