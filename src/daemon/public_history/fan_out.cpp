#include "daemon/public_history/fan_out.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/record/api.hpp"
#include "base/record/json_tree.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "core/state/history_projection.hpp"
#include "session_history/record.hpp"

namespace ow::daemon::public_history {

namespace {

constexpr std::size_t kParallelFromBytes = 1024 * 1024;
constexpr std::size_t kMaxThreads = 8;

}  // namespace

std::size_t threads_for(std::size_t bytes) {
  return bytes < kParallelFromBytes ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
}

HistoryResult spool_v1(LineBlocks& blocks, SpoolSink& sink, std::uint64_t line_base,
                       std::optional<std::uint64_t> last_index) {
  using session_history::SessionHistoryError;
  enum class Kind : std::uint8_t { blank, record, unparsed };
  std::string block;
  for (bool final = false; !final;) {
    OW_TRY(blocks.next(block, final));
    const std::string_view text = block;
    const auto pieces = split_lines(text, final);
    std::vector<Kind> kinds(pieces.size(), Kind::blank);
    std::vector<std::uint64_t> indexes(pieces.size(), 0);
    const std::size_t parts = threads_for(text.size());
    std::vector<PartOutput> outputs(parts);
    const std::size_t want_first = sink.want_first();
    for_parts(pieces.size(), parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
      std::string repaired;
      for (std::size_t i = begin; i < end; ++i) {
        const std::string_view line = base::trim_unicode_whitespace(repair_utf8(pieces[i], repaired));
        if (line.empty()) continue;
        auto record = session_history::from_line(line);
        if (!record) {
          kinds[i] = Kind::unparsed;
          continue;
        }
        kinds[i] = Kind::record;
        indexes[i] = record->index;
        if (auto* present = std::get_if<session_history::PublicPayloadStateV1::Present>(&record->public_payload.value))
          outputs[part].add(std::move(*present->item), want_first);
      }
    });
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const std::uint64_t line = line_base + i + 1;
      if (kinds[i] == Kind::blank) continue;
      if (kinds[i] == Kind::unparsed) {
        if (!final || i + 1 != pieces.size())
          return std::unexpected(SessionHistoryError(SessionHistoryError::HistoryCorrupt{line}));
        break;   // a torn tail: left out
      }
      if (last_index && *last_index >= indexes[i])
        return std::unexpected(SessionHistoryError(SessionHistoryError::HistoryCorrupt{line}));
      last_index = indexes[i];
    }
    sink.take_async(std::move(outputs));
    line_base += pieces.size();
  }
  return {};
}

HistoryResult spool_legacy(LineBlocks& blocks, SpoolSink& sink, const core::CredentialInventory& inventory) {
  using session_history::SessionHistoryError;
  const core::SyncLineageId lineage = core::SyncLineageId::random();
  const core::PublicAttributionV1 attribution{std::nullopt, std::nullopt,
                                              core::PublicAttributionProvenanceV1::historical_unknown,
                                              core::PublicSecretCoverageV1::historical_unknown};
  std::uint64_t line_base = 0;
  std::uint64_t message_base = 0;
  std::string block;
  for (bool final = false; !final;) {
    OW_TRY(blocks.next(block, final));
    const std::string_view text = block;
    const auto pieces = split_lines(text, final);
    std::vector<std::uint8_t> failed(pieces.size(), 0);
    const std::size_t parts = threads_for(text.size());
    std::vector<std::vector<core::Message>> messages(parts);
    for_parts(pieces.size(), parts, [&](std::size_t part, std::size_t begin, std::size_t end) {
      std::string repaired;
      for (std::size_t i = begin; i < end; ++i) {
        const std::string_view piece = repair_utf8(pieces[i], repaired);
        if (base::trim_unicode_whitespace(piece).empty()) continue;
        const rl::JsonStream stream = rl::parse_json_stream(piece);
        bool bad = stream.error.has_value();
        for (const auto& value : stream.values) {
          auto message = rl::try_from_node<core::Message>(value.value);
          if (!message) {
            bad = true;
            break;
          }
          messages[part].push_back(std::move(*message));
        }
        if (bad) failed[i] = 1;
      }
    });
    // A bad line is corrupt unless it is the last, a torn tail whose parsed values are kept.
    for (std::size_t i = 0; i < pieces.size(); ++i)
      if (failed[i] && (!final || i + 1 != pieces.size()))
        return std::unexpected(SessionHistoryError(SessionHistoryError::HistoryCorrupt{line_base + i + 1}));
    // A message's position counts every message before it in the log.
    std::vector<std::uint64_t> bases(parts, 0);
    for (std::size_t part = 0; part < parts; ++part) {
      bases[part] = message_base;
      message_base += messages[part].size();
    }
    std::vector<PartOutput> outputs(parts);
    const std::size_t want_first = sink.want_first();
    for_parts(parts, parts, [&](std::size_t, std::size_t begin, std::size_t end) {
      for (std::size_t part = begin; part < end; ++part) {
        core::LegacyAttachmentMinter minter;
        for (std::size_t k = 0; k < messages[part].size(); ++k) {
          const core::ProjectionContext context{lineage, attribution, inventory, minter, bases[part] + k};
          if (auto item = core::project_message(messages[part][k], context))
            outputs[part].add(std::move(*item), want_first);
        }
        std::vector<core::Message>().swap(messages[part]);
      }
    });
    sink.take_async(std::move(outputs));
    line_base += pieces.size();
  }
  return {};
}

}  // namespace ow::daemon::public_history
