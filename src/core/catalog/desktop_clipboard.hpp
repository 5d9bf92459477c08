// Puts one text on the local desktop clipboard and reports a failure as a text. The system
// clipboard is an interface (open a handle, set text, release) so tests can swap it; the
// production one drives the Linux clipboard programs (wl-copy, xclip or xsel).
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace ow::core {

struct ClipboardFailure {
  enum class Kind { ContentNotAvailable, ClipboardNotSupported, ClipboardOccupied, ConversionFailure, Unknown };
  Kind kind = Kind::Unknown;
  std::string platform_description;   // Unknown only
  std::string description() const;
  friend bool operator==(const ClipboardFailure&, const ClipboardFailure&) = default;
};

class ClipboardHandle {
 public:
  virtual ~ClipboardHandle() = default;
  virtual std::expected<void, ClipboardFailure> set_text(std::string_view text) = 0;
};

class SystemClipboard {
 public:
  virtual ~SystemClipboard() = default;
  virtual std::expected<std::unique_ptr<ClipboardHandle>, ClipboardFailure> open() = 0;
};

// Uses the first usable program: wl-copy when WAYLAND_DISPLAY is set, then xclip or xsel when
// DISPLAY is set, each found on PATH. `environment` is the captured environment (PATH,
// WAYLAND_DISPLAY, DISPLAY are read from it). The text goes to the program's standard input;
// nothing is ever passed through a shell.
class LinuxCommandClipboard final : public SystemClipboard {
 public:
  explicit LinuxCommandClipboard(std::map<std::string, std::string> environment) : environment_(std::move(environment)) {}
  static std::map<std::string, std::string> current_environment();
  std::expected<std::unique_ptr<ClipboardHandle>, ClipboardFailure> open() override;

 private:
  std::map<std::string, std::string> environment_;
};

// Open, set the text unchanged, release; the failure text on failure.
std::expected<void, std::string> copy_text_to_clipboard(SystemClipboard& clipboard, std::string_view text);
std::expected<void, std::string> copy_str_to_clipboard(SystemClipboard& clipboard, std::string_view text);

}  // namespace ow::core
