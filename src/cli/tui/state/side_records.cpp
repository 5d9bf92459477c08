// The side records' constructors: each takes its content hash once, from the record's JSON, so
// a frame's revision reads one number instead of walking the snapshot.
#include <utility>

#include "base/record/api.hpp"
#include "base/sip_hasher.hpp"
#include "cli/tui/state/app_state.hpp"

namespace ow::cli::tui {

namespace {

std::uint64_t hash_json(std::initializer_list<std::string_view> parts) {
  base::SipHasher13 h;
  for (const std::string_view part : parts) {
    h.write_u64(part.size());
    h.write(part);
  }
  return h.finish();
}

}  // namespace

CardAnchoredItem CardAnchoredItem::model_options_record(std::size_t position, std::uint64_t record_id,
                                                        std::optional<std::string> model,
                                                        core::ModelOptionsStateSnapshotV1 snapshot) {
  CardAnchoredItem item;
  item.kind = Kind::model_options;
  item.position = position;
  item.record_id = record_id;
  item.content_hash = hash_json({model ? std::string_view("1") : std::string_view("0"), model.value_or(""),
                                 rl::to_json(snapshot)});
  item.model = std::move(model);
  item.model_options = std::move(snapshot);
  return item;
}

CardAnchoredItem CardAnchoredItem::lsp_status_record(std::size_t position, std::uint64_t record_id,
                                                     core::LspStatusResponse status) {
  CardAnchoredItem item;
  item.kind = Kind::lsp_status;
  item.position = position;
  item.record_id = record_id;
  item.content_hash = hash_json({rl::to_json(status)});
  item.lsp_status = std::move(status);
  return item;
}

}  // namespace ow::cli::tui
