#include "cli/tui/link/spawn_actions.hpp"

namespace ow::cli::tui {

void spawn_clipboard_image_capture(const TuiEventSender& sender, rt::Runtime& runtime, StateRefreshRuntime& refresh,
                                   clipboard_image::CaptureMode mode, std::uint64_t token,
                                   std::shared_ptr<clipboard_image::ClipboardImageSource> source) {
  if (!source) {
    source = std::make_shared<clipboard_image::SystemClipboardImageSource>(
        clipboard_image::SystemClipboardImageSource::current_environment());
  }
  RelayedJob job = [source = std::move(source), mode, token](const TuiEventSender& tx) -> std::optional<TuiExternalEvent> {
    auto captured = clipboard_image::capture(*source, mode);
    std::expected<core::PromptImagePart, std::string> image =
        captured ? std::expected<core::PromptImagePart, std::string>(
                       core::PromptImagePart{std::move(captured->media_type), rl::Bytes{std::move(captured->data)}})
                 : std::unexpected(std::move(captured.error()));
    TuiExternalEvent event = mode == clipboard_image::CaptureMode::PromptImage
                                 ? TuiExternalEvent(TuiExternalEvent::ImagePasted{std::move(image), token})
                                 : TuiExternalEvent(TuiExternalEvent::FeedbackScreenshotCaptured{std::move(image), token});
    // A full channel hands the event to a waiting send; a closed one (the loop is gone) drops it.
    auto sent = tx.try_send(std::move(event));
    if (!sent && sent.error().kind == rt::mpsc::TrySendError<TuiExternalEvent>::Kind::full) {
      return std::move(sent.error().value);
    }
    return std::nullopt;
  };
  (void)run_blocking_job(runtime, refresh, sender, std::move(job));  // the handle is dropped
}

}  // namespace ow::cli::tui
