// StoreAttachmentMinter: stores each image a projection meets as `attachments/<artifact id>.bin`
// in a session directory and hands back its public descriptor. Minting never fails: a failed
// store yields an "unavailable_legacy" descriptor and the first failure is kept for the caller,
// who must ask for it after projecting and drop its record when there was one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/state/history_projection.hpp"
#include "core/state/secret_scrub.hpp"
#include "session_history/error.hpp"

namespace ow::session_history {

struct CaptureFailure {
  std::filesystem::path path;   // the attachment file that could not be written
  SessionHistoryError error;

  // AttachmentCapture with this path and the failure's operating-system cause.
  SessionHistoryError into_session_history_error() const;
};

// Owned by one caller and used on one thread.
class StoreAttachmentMinter final : public core::AttachmentMinter {
 public:
  explicit StoreAttachmentMinter(const std::filesystem::path& session_dir);
  // Text fallbacks are scrubbed against the inventory.
  StoreAttachmentMinter(const std::filesystem::path& session_dir,
                        std::shared_ptr<const core::CredentialInventory> inventory);

  core::PublicAttachmentV1 mint_image(std::string_view media_type, std::span<const std::uint8_t> bytes,
                                      std::optional<std::string> text_fallback) override;

  // The first failure since construction or the last take, cleared.
  std::optional<CaptureFailure> take_capture_failure();

  const std::filesystem::path& attachments_dir() const { return attachments_dir_; }

 private:
  Result<void> store(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

  std::filesystem::path attachments_dir_;
  std::shared_ptr<const core::CredentialInventory> inventory_;
  std::optional<CaptureFailure> failure_;
};

}  // namespace ow::session_history
