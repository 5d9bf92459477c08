// Copying a web address: the text must parse as an http or https URL before anything reaches the
// clipboard, and it must fit a fixed cap. Every failure comes back as the text the caller shows.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "cli/tui/clipboard/clipboard.hpp"

namespace ow::cli::tui {

inline constexpr std::uint64_t kUrlCopyCap = 4096;

// The text itself when it is an http or https URL; else "invalid URL: {cause}" or
// "unsupported URL scheme: {scheme}".
std::expected<std::string, std::string> validate_clipboard_url(std::string_view text);
// Validates, then copies the text as given with the cap; nothing is copied when validation fails.
std::expected<void, std::string> copy_to_clipboard_capped(Clipboard& clipboard, std::string_view text);
// A transport outcome in the words of a URL copy: nothing for a copy, else the failure text.
std::expected<void, std::string> url_copy_result(const ClipboardWriteOutcome& outcome);

}  // namespace ow::cli::tui
