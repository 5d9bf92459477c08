#include "daemon/state/secret_screen.hpp"

#include <algorithm>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "daemon/state/app_state.hpp"

namespace ow::daemon::state {
namespace {

constexpr std::string_view kTarget_secret_screen = "ostrawind_daemon::protections::redaction";

class SessionAppendScreen final : public history::AppendScreen {
 public:
  explicit SessionAppendScreen(std::weak_ptr<const AppState> app) : app_(std::move(app)) {}

  void screen(std::vector<core::Message>& messages) const override {
    if (std::none_of(messages.begin(), messages.end(), protections::carries_process_output)) return;
    const std::shared_ptr<const AppState> app = app_.lock();
    if (!app) return;
    const protections::RedactionRequest request = secret_redaction_request(*app);
    if (!request.protect_secrets && !request.fence) return;
    const std::shared_ptr<const protections::SecretRedactor> redactor = protections::session_secret_redactor(request);
    if (!redactor) return;
    std::size_t withheld = 0;
    for (core::Message& message : messages) withheld += protections::redact_message(message, *redactor);
    if (withheld > 0) OW_LOG_INFO(kTarget_secret_screen, "secret text withheld from a recorded message", {"spans", withheld});
  }

 private:
  std::weak_ptr<const AppState> app_;
};

}  // namespace

protections::RedactionRequest secret_redaction_request(const AppState& app) {
  protections::RedactionRequest request;
  request.project_dir = base::utf8_lossy(app.identity.session_context.project_dir.native());
  request.settings = app.models.config.load()->config.permissions;
  if (const auto monitor = app.permission_state.permission_monitor->load())
    request.protect_secrets = protections::monitor_protects_secrets(*monitor);
  request.fence = app.guards.agent_block_checker.get();
  return request;
}

std::shared_ptr<const history::AppendScreen> session_append_screen(std::weak_ptr<const AppState> app) {
  return std::make_shared<const SessionAppendScreen>(std::move(app));
}

std::shared_ptr<const history::AppendScreen> AppState::append_screen() const {
  return session_append_screen(weak_from_this());
}

}  // namespace ow::daemon::state
