#include "session_history/legacy.hpp"

#include <sys/stat.h>

#include "base/record/api.hpp"
#include "base/record/json_tree.hpp"
#include "base/text_space.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "session_history/reader.hpp"

namespace ow::session_history {

namespace fs = std::filesystem;

namespace {

core::PublicAttributionV1 historical_attribution() {
  return core::PublicAttributionV1{std::nullopt, std::nullopt, core::PublicAttributionProvenanceV1::historical_unknown,
                                   core::PublicSecretCoverageV1::historical_unknown};
}

}  // namespace

Result<LegacyHistory> parse_legacy_history(std::string_view bytes) {
  std::string lossy;
  std::string_view text = bytes;
  if (!base::is_valid_utf8(bytes)) {
    lossy = base::utf8_lossy(bytes);
    text = lossy;
  }
  LegacyHistory out;
  std::uint64_t line_number = 0;
  std::size_t start = 0;
  for (;;) {
    ++line_number;
    const std::size_t nl = text.find('\n', start);
    const bool last = nl == std::string_view::npos;
    const std::string_view line = text.substr(start, last ? std::string_view::npos : nl - start);
    if (!base::is_unicode_blank(line)) {
      const rl::JsonStream stream = rl::parse_json_stream(line);
      bool failed = stream.error.has_value();
      for (const auto& value : stream.values) {
        auto message = rl::try_from_node<core::Message>(value.value);
        if (!message) {
          failed = true;
          break;
        }
        out.messages.push_back(std::move(*message));
      }
      if (failed) {
        if (last) {
          out.torn_tail = true;
          return out;
        }
        return std::unexpected(SessionHistoryError(SessionHistoryError::HistoryCorrupt{line_number}));
      }
    }
    if (last) break;
    start = nl + 1;
  }
  return out;
}

Result<LegacyHistory> read_legacy_history_with_progress(const fs::path& path, const ProgressSink& sink) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(SessionHistoryError(SessionHistoryError::HistoryUnavailable{}));
  auto bytes = OW_TRY(read_file_with_progress(path, sink));
  return parse_legacy_history(bytes);
}

Result<LegacyHistory> read_legacy_history(const fs::path& path) { return read_legacy_history_with_progress(path, {}); }

HistoryRecordV1 convert_legacy_record(core::Message message, std::uint64_t index, const core::SyncLineageId& lineage,
                                      rl::Timestamp committed_at, const core::CredentialInventory& inventory,
                                      core::AttachmentMinter& minter) {
  return capture(index, lineage, committed_at, historical_attribution(), inventory, minter, std::move(message));
}

std::vector<core::PublicHistoryItemV1> project_legacy_public_items(const std::vector<core::Message>& messages,
                                                                   const core::SyncLineageId& lineage,
                                                                   const core::CredentialInventory& inventory,
                                                                   core::AttachmentMinter& minter) {
  std::vector<core::PublicHistoryItemV1> items;
  const core::PublicAttributionV1 attribution = historical_attribution();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const core::ProjectionContext context{lineage, attribution, inventory, minter, i};
    if (auto item = core::project_message(messages[i], context)) items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace ow::session_history
