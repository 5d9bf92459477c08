#include "compaction_core/image_reattach.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace ow::compaction_core {
namespace {

using M = core::Message;
using Image = core::ToolResultContent::Image;

void elide(core::ToolResultContent& content) {
  if (auto* image = std::get_if<Image>(&content.value)) image->data.data.clear();
}

std::string image_note(const Image& image) {
  return "[image: " + image.media_type + ", " + std::to_string(image.data.data.size()) + " bytes] " + image.text_fallback;
}

// One distinct image: its bytes, the entry of its latest appearance and that appearance's place.
struct Distinct {
  const std::vector<std::uint8_t>* bytes;
  M entry;
  std::uint64_t sequence = 0;
};

class DistinctImages {
 public:
  void offer(const std::vector<std::uint8_t>& bytes, M entry) {
    std::vector<std::size_t>& same_hash = by_hash_[XXH64(bytes.data(), bytes.size(), 0)];
    const auto found = std::find_if(same_hash.begin(), same_hash.end(),
                                    [&](std::size_t i) { return *records_[i].bytes == bytes; });
    if (found != same_hash.end()) {
      records_[*found].entry = std::move(entry);
      records_[*found].sequence = sequence_;
    } else {
      same_hash.push_back(records_.size());
      records_.push_back(Distinct{&bytes, std::move(entry), sequence_});
    }
    if (sequence_ != std::numeric_limits<std::uint64_t>::max()) ++sequence_;
  }

  ImageReattachmentSelection take() && {
    std::stable_sort(records_.begin(), records_.end(),
                     [](const Distinct& a, const Distinct& b) { return a.sequence < b.sequence; });
    ImageReattachmentSelection out;
    const std::size_t skipped = records_.size() > kMaxReattachedImages ? records_.size() - kMaxReattachedImages : 0;
    out.omitted = skipped;
    for (std::size_t i = skipped; i < records_.size(); ++i) out.images.push_back(std::move(records_[i].entry));
    return out;
  }

 private:
  std::unordered_map<XXH64_hash_t, std::vector<std::size_t>> by_hash_;
  std::vector<Distinct> records_;
  std::uint64_t sequence_ = 0;
};

// "file_read" calls with a string path name their images by it; the nearest earlier call with
// the identifier decides, and within one entry its last block.
class CallLabels {
 public:
  void note(const M::Assistant& assistant) {
    for (const core::ContentBlock& block : assistant.blocks)
      if (const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value)) latest_[use->id] = use;
  }
  std::string label(const std::string& tool_use_id) const {
    const auto found = latest_.find(tool_use_id);
    if (found != latest_.end() && found->second->name == "file_read" && found->second->input.is_object()) {
      const boost::json::object& input = found->second->input.get_object();
      if (const auto* path = input.if_contains("path"); path && path->is_string()) return std::string(path->get_string());
    }
    return "tool-result:" + tool_use_id;
  }

 private:
  std::unordered_map<std::string, const core::ContentBlock::ToolUse*> latest_;
};

}  // namespace

core::Message elide_image_payloads(const core::Message& message) {
  M out = message;
  if (auto* image = std::get_if<M::ImageReference>(&out.value)) {
    image->data.data.clear();
  } else if (auto* results = std::get_if<M::ToolResult>(&out.value)) {
    for (core::ToolResult& result : results->results) {
      elide(result.content);
      if (result.live_display)
        if (auto* content = std::get_if<core::ToolResultContent>(&(*result.live_display)->value)) elide(*content);
    }
  }
  return out;
}

core::Message summarizer_safe_literal(const core::Message& message) {
  if (const auto* image = std::get_if<M::ImageReference>(&message.value)) {
    M::User user;
    user.content = "[image reattached earlier: " + image->path + " (" + image->media_type + "), " +
                   std::to_string(image->data.data.size()) + " bytes]";
    user.prompt_id = image->prompt_id;
    user.kind = core::MessageUserKind::human;
    user.emitted_at = image->emitted_at;
    return M{std::move(user)};
  }
  M out = message;
  if (auto* results = std::get_if<M::ToolResult>(&out.value))
    for (core::ToolResult& result : results->results)
      if (const auto* image = std::get_if<Image>(&result.content.value))
        result.content = core::ToolResultContent::text(image_note(*image));
  return out;
}

ImageReattachmentSelection select_image_reattachment(std::span<const core::Message> messages) {
  DistinctImages distinct;
  CallLabels labels;
  for (const M& message : messages) {
    if (const auto* assistant = std::get_if<M::Assistant>(&message.value)) {
      labels.note(*assistant);
    } else if (const auto* image = std::get_if<M::ImageReference>(&message.value)) {
      if (!image->data.data.empty()) distinct.offer(image->data.data, message);
    } else if (const auto* results = std::get_if<M::ToolResult>(&message.value)) {
      for (const core::ToolResult& result : results->results) {
        const auto* content = std::get_if<Image>(&result.content.value);
        if (!content || content->data.data.empty()) continue;
        M::ImageReference entry;
        entry.path = labels.label(result.tool_use_id);
        entry.media_type = content->media_type;
        entry.data = content->data;
        entry.file_size_bytes = content->data.data.size();
        entry.prompt_id = results->prompt_id;
        entry.emitted_at = results->emitted_at;
        distinct.offer(content->data.data, M{std::move(entry)});
      }
    }
  }
  return std::move(distinct).take();
}

}  // namespace ow::compaction_core
