#include "daemon/history/capture.hpp"

#include <mutex>

#include "base/record/api.hpp"
#include "base/try.hpp"
#include "rt/clock.hpp"
#include "session_history/record.hpp"

namespace ow::daemon::history {

namespace {

struct ProviderSlot {
  std::mutex mutex;
  SessionCaptureProvider provider;
};

ProviderSlot& slot() {
  static ProviderSlot instance;
  return instance;
}

const core::CredentialInventory& empty_inventory() {
  static const core::CredentialInventory instance;
  return instance;
}

}  // namespace

core::PublicAttributionV1 SessionCapture::attribution() const {
  return {facet, model, core::PublicAttributionProvenanceV1::captured, core::PublicSecretCoverageV1::current_inventory};
}

void set_session_capture_provider(SessionCaptureProvider provider) {
  SessionCaptureProvider previous;
  {
    std::lock_guard lock(slot().mutex);
    previous = std::exchange(slot().provider, std::move(provider));
  }
}

Result<SessionCapture> resolve_session_capture(const std::optional<SessionCapture>& explicit_capture) {
  if (explicit_capture) return *explicit_capture;
  std::lock_guard lock(slot().mutex);
  if (slot().provider) {
    if (auto capture = slot().provider()) return std::move(*capture);
  }
  return std::unexpected(HistoryError::blocking(std::string(kCaptureRefusal)));
}

rl::Timestamp utc_now() { return rl::Timestamp::from_system(rt::current_clock().utc_now()); }

Result<void> append_record_line(std::string& out, const session_history::HistoryRecordV1& record) {
  if (auto r = session_history::append_line(out, record); !r)
    return std::unexpected(HistoryError(HistoryError::Serialize{r.error().what()}));
  return {};
}

Result<void> append_history_line(std::string& out, SessionLogFormat format,
                                 session_history::StoreAttachmentMinter& minter, const core::Message& message,
                                 std::uint64_t index, const std::optional<SessionCapture>& capture) {
  if (!format.is_v1()) {
    const std::size_t start = out.size();
    try {
      rl::append_json(out, message);
    } catch (const rl::WriteError& e) {
      out.resize(start);
      return std::unexpected(HistoryError(HistoryError::Serialize{e.what()}));
    }
    out.push_back('\n');
    return {};
  }
  auto resolved = OW_TRY(resolve_session_capture(capture));
  const auto& inventory = resolved.credential_inventory ? *resolved.credential_inventory : empty_inventory();
  auto record = session_history::capture(index, resolved.lineage, utc_now(), resolved.attribution(), inventory,
                                         minter, message);
  if (auto failure = minter.take_capture_failure()) {
    auto error = failure->into_session_history_error();
    const auto& capture_error = std::get<session_history::SessionHistoryError::AttachmentCapture>(error.value);
    return std::unexpected(HistoryError(HistoryError::AttachmentCapture{capture_error.path, capture_error.error}));
  }
  return append_record_line(out, record);
}

}  // namespace ow::daemon::history
