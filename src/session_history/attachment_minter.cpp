#include "session_history/attachment_minter.hpp"

#include "base/file_ops.hpp"
#include "base/try.hpp"
#include "core/sync/sync_ids.hpp"
#include "session_history/fs_util.hpp"

namespace ow::session_history {

namespace fs = std::filesystem;

SessionHistoryError CaptureFailure::into_session_history_error() const {
  base::FileError cause;
  if (const auto* io = error.as<SessionHistoryError::Io>())
    cause = io->error;
  else if (const auto* capture = error.as<SessionHistoryError::AttachmentCapture>())
    cause = capture->error;
  else
    cause = base::FileError{"capture", path, 0, 0, error.display()};
  return SessionHistoryError(SessionHistoryError::AttachmentCapture{path, std::move(cause)});
}

StoreAttachmentMinter::StoreAttachmentMinter(const fs::path& session_dir)
    : attachments_dir_(session_dir / "attachments") {}

StoreAttachmentMinter::StoreAttachmentMinter(const fs::path& session_dir,
                                             std::shared_ptr<const core::CredentialInventory> inventory)
    : attachments_dir_(session_dir / "attachments"), inventory_(std::move(inventory)) {}

Result<void> StoreAttachmentMinter::store(const fs::path& target, std::span<const std::uint8_t> bytes) {
  // A directory made here is synced into the session directory, so that an attachment a
  // durable record points at cannot vanish with its directory entry on power loss.
  if (auto created = base::create_directories_durably(attachments_dir_); !created)
    return std::unexpected(SessionHistoryError(std::move(created.error())));
  return write_file_durably(target, bytes);
}

core::PublicAttachmentV1 StoreAttachmentMinter::mint_image(std::string_view media_type,
                                                           std::span<const std::uint8_t> bytes,
                                                           std::optional<std::string> text_fallback) {
  const core::PublicArtifactId id = core::PublicArtifactId::random();
  const fs::path target = attachments_dir_ / (id.as_str() + ".bin");
  core::PublicAttachmentAvailabilityV1 availability;
  if (auto stored = store(target, bytes); stored) {
    availability.value = core::PublicAttachmentAvailabilityV1::Available{id};
  } else {
    availability.value = core::PublicAttachmentAvailabilityV1::UnavailableLegacy{};
    if (!failure_) failure_ = CaptureFailure{target, std::move(stored.error())};
  }
  if (text_fallback && inventory_) text_fallback = core::scrub_text(*text_fallback, *inventory_);
  return core::PublicAttachmentV1{std::string(media_type), bytes.size(), std::move(text_fallback),
                                  std::move(availability)};
}

std::optional<CaptureFailure> StoreAttachmentMinter::take_capture_failure() {
  return std::exchange(failure_, std::nullopt);
}

}  // namespace ow::session_history
