#include "base/try.hpp"
#include "session_history/record.hpp"

namespace ow::session_history {

HistoryRecordV1 capture(std::uint64_t index, const core::SyncLineageId& lineage, rl::Timestamp committed_at,
                        const core::PublicAttributionV1& attribution, const core::CredentialInventory& inventory,
                        core::AttachmentMinter& minter, core::Message message) {
  const core::ProjectionContext context{lineage, attribution, inventory, minter, index};
  std::optional<core::PublicHistoryItemV1> item = core::project_message(message, context);
  PublicPayloadStateV1 payload;
  if (item)
    payload.value = PublicPayloadStateV1::Present{rl::Box<core::PublicHistoryItemV1>(std::move(*item))};
  else
    payload.value = PublicPayloadStateV1::NonPublic{std::string(kNotPublicReason)};
  return HistoryRecordV1{index, lineage, committed_at, attribution, std::move(payload), std::move(message)};
}

std::expected<std::string, rl::WriteError> to_line(const HistoryRecordV1& record) {
  std::string out;
  out.reserve(128);
  OW_TRY(append_line(out, record));
  out.pop_back();
  return out;
}

std::expected<void, rl::WriteError> append_line(std::string& out, const HistoryRecordV1& record) {
  const std::size_t start = out.size();
  try {
    rl::append_json(out, record);
  } catch (const rl::WriteError& e) {
    out.resize(start);
    return std::unexpected(e);
  }
  out.push_back('\n');
  return {};
}

std::expected<HistoryRecordV1, rl::ReadError> from_line(std::string_view text) {
  return rl::try_from_json<HistoryRecordV1>(text);
}

}  // namespace ow::session_history
