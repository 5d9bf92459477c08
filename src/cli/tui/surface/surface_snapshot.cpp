#include "cli/tui/surface/surface_snapshot.hpp"

#include "cli/tui/surface/derive.hpp"

namespace ow::cli::tui {

bool SurfaceStamp::same_settled(const SurfaceStamp& other) const noexcept {
  return stamp_epoch == other.stamp_epoch && clear_generation == other.clear_generation &&
         history_generation == other.history_generation && render_generation == other.render_generation &&
         turn_generation == other.turn_generation && options == other.options;
}

SurfaceStamp surface_stamp(const ConversationView& view, DeriveOptions options) {
  SurfaceStamp stamp;
  stamp.stamp_epoch = view.stamp_epoch;
  stamp.clear_generation = view.clear_generation;
  stamp.history_generation = view.history_generation;
  stamp.render_generation = view.render_generation;
  stamp.turn_generation = view.turn_generation;
  stamp.options = options;
  if (view.in_flight) {
    stamp.in_flight_prompt = view.in_flight->prompt_id;
    stamp.in_flight_size =
        view.in_flight->text_length + view.in_flight->finished_blocks.size() + view.in_flight->open_blocks.size();
    stamp.in_flight_revision = view.in_flight->revision;
  }
  return stamp;
}

SurfaceSnapshot surface_snapshot(const ConversationView& view, DeriveOptions options) {
  SurfaceSnapshot snapshot;
  snapshot.stamp = surface_stamp(view, options);
  snapshot.tables = card_identity_tables(view);
  const std::vector<CardSlot> slots = settled_slots(view, options);
  snapshot.settled_identities = card_identity_map(slots, snapshot.tables, view);
  return snapshot;
}

RefreshWork SurfaceSnapshotHolder::refresh(const ConversationView& view, DeriveOptions options,
                                           CardExpansion& expansion, std::optional<CardKey>& focused) {
  const SurfaceStamp stamp = surface_stamp(view, options);
  if (stamp_ && *stamp_ == stamp) return RefreshWork::Unchanged;

  const CardIdentityMap no_identities;
  std::optional<SurfaceSnapshot> previous;
  RefreshWork work = RefreshWork::StreamingOnly;
  if (!snapshot_ || !snapshot_->stamp.same_settled(stamp)) {
    previous = std::move(snapshot_);
    snapshot_ = surface_snapshot(view, options);
    work = RefreshWork::Rebuilt;
  }
  snapshot_->stamp = stamp;
  const std::vector<CardSlot> streaming_slots = derive_in_flight_slots(view);
  CardIdentityMap streaming = card_identity_map(streaming_slots, snapshot_->tables, view);

  // A new history epoch was carried over by the history reducer itself.
  const bool new_epoch = stamp.stamp_epoch && (!stamp_ || stamp_->stamp_epoch != stamp.stamp_epoch);
  if (stamp_ && !new_epoch) {
    const CardIdentityMap& old_settled =
        work == RefreshWork::Rebuilt ? (previous ? previous->settled_identities : no_identities)
                                     : snapshot_->settled_identities;
    carry_card_state_by_identity(expansion, focused, IdentityMaps{old_settled, streaming_},
                                 IdentityMaps{snapshot_->settled_identities, streaming});
  }
  streaming_ = std::move(streaming);
  stamp_ = stamp;
  return work;
}

}  // namespace ow::cli::tui
