// Account logins from the Providers pane: the device-code login of a Codex or Kimi Code account
// on a worker thread of its own, the session through which the loop follows it, the dialog's
// actions (open the verification URL, copy it or the code) with their status texts, and the
// storing of the tokens under the dialog's profile. Nothing here blocks the loop except that
// token write, which waits for the profile lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/timestamp.hpp"
#include "cli/configurator/workers.hpp"
#include "cli/tui/clipboard/clipboard.hpp"
#include "codex_auth/token_store.hpp"
#include "kimi_auth/token_store.hpp"
#include "rt/mpsc.hpp"
#include "tui_kit/buffer.hpp"
#include "tui_kit/geometry.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_theme/theme.hpp"

namespace ow::cli::configurator {

enum class DeviceLoginKind : std::uint8_t { codex, kimi };

struct DeviceLoginEvent {
  struct Prompt {
    std::string verification_url;
    std::string user_code;
    std::optional<base::Timestamp> expiry;
  };
  struct Failed {
    std::string message;
  };
  std::variant<Prompt, codex_auth::CodexTokenRecord, kimi_auth::KimiTokenRecord, Failed> v;
};

// One running login; at most one exists. Dropping it leaves the worker to find no listener.
class DeviceLoginSession {
 public:
  DeviceLoginSession(DeviceLoginKind kind, std::string provider, std::string profile,
                     rt::mpsc::Receiver<DeviceLoginEvent> receiver, CancelFlag cancel);
  // The worker starts at once; the account server comes from the build's settings.
  static std::unique_ptr<DeviceLoginSession> start(DeviceLoginKind kind, std::string provider, std::string profile);

  enum class Poll : std::uint8_t { nothing, event, disconnected };
  // A prompt also fills the URL, code and expiry.
  Poll poll(DeviceLoginEvent& event);
  void cancel() { cancel_->store(true); }

  DeviceLoginKind kind() const { return kind_; }
  const std::string& provider() const { return provider_; }
  const std::string& profile() const { return profile_; }
  const std::optional<std::string>& verification_url() const { return verification_url_; }
  const std::optional<std::string>& user_code() const { return user_code_; }
  std::optional<std::string> expiry_text() const;
  std::uint8_t focused_action() const { return focused_; }
  void focus_next() { focused_ = static_cast<std::uint8_t>((focused_ + 1) % 3); }
  void focus_previous() { focused_ = static_cast<std::uint8_t>((focused_ + 2) % 3); }

 private:
  DeviceLoginKind kind_;
  std::string provider_;
  std::string profile_;
  rt::mpsc::Receiver<DeviceLoginEvent> receiver_;
  CancelFlag cancel_;
  std::optional<std::string> verification_url_;
  std::optional<std::string> user_code_;
  std::optional<base::Timestamp> expiry_;
  std::uint8_t focused_ = 0;   // 0 open URL, 1 copy URL, 2 copy device code
};

// L in the Providers pane: the selected provider's account and profile, then the worker.
bool start_provider_login(ConfiguratorState& state);
// Drains the worker: a prompt redraws, tokens are stored under the profile, a failure or a
// vanished worker opens the "Codex Login Error" dialog.
bool poll_device_login_worker(ConfiguratorState& state);
// Enter acts on the focused action, the arrows and Tab move it, Esc cancels the login.
bool handle_device_login_key(ConfiguratorState& state, const ::ow::tui::KeyEvent& key);
void render_device_login_dialog(const ConfiguratorState& state, ::ow::tui::Rect area, ::ow::tui::Buffer& buffer,
                                const tui_theme::Theme& theme);

// The status text of a clipboard copy.
std::string describe_clipboard_outcome(const tui::ClipboardWriteOutcome& outcome);

}  // namespace ow::cli::configurator
