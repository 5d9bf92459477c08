// Images across a compaction: log entries with their image bytes emptied (how the carried
// window is measured and shown), entries with every image described in words (what the
// summarising model may be sent), and the latest distinct images to attach again afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/message/message.hpp"

namespace ow::compaction_core {

inline constexpr std::size_t kMaxReattachedImages = 4;

struct ImageReattachmentSelection {
  std::vector<core::Message> images;   // image_reference entries with their bytes, oldest first
  std::uint64_t omitted = 0;           // distinct images found and left out
  friend bool operator==(const ImageReattachmentSelection&, const ImageReattachmentSelection&) = default;
};

// The entry with the bytes of its images (an image entry's, a tool result's image content and
// the same inside a live display) emptied; sizes, media types and fallbacks kept.
core::Message elide_image_payloads(const core::Message& message);

// An image entry becomes a human user entry "[image reattached earlier: {path} ({media}), {n}
// bytes]"; a tool result's image content becomes the text "[image: {media}, {n} bytes] " and
// its fallback. Live displays and every other entry are copied unchanged.
core::Message summarizer_safe_literal(const core::Message& message);

// The distinct images of the entries (by bytes), each placed at its latest appearance with the
// entry of that appearance; the four latest are kept. A tool result's image is named by the
// path of the `file_read` call that returned it, else "tool-result:{id}"; images inside live
// displays are not considered.
ImageReattachmentSelection select_image_reattachment(std::span<const core::Message> messages);

}  // namespace ow::compaction_core
