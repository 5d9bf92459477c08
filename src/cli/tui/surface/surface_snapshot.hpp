// The settled derivation the surface keeps between frames: its stamp, the identity tables and
// the identity map of the settled slots. Refreshing it carries expansion and focus over to
// the new card keys; while only the streaming message changes, only the streaming slots are
// derived again.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "cli/tui/surface/card_identity.hpp"
#include "cli/tui/surface/surface_types.hpp"

namespace ow::cli::tui {

struct SurfaceStamp {
  std::optional<std::uint64_t> stamp_epoch;
  std::uint32_t clear_generation = 0;
  std::uint64_t history_generation = 0, render_generation = 0, turn_generation = 0;
  DeriveOptions options;
  // The streaming message: its prompt, its text length plus block count, its revision.
  std::optional<core::PromptId> in_flight_prompt;
  std::uint64_t in_flight_size = 0;
  std::uint64_t in_flight_revision = 0;

  // Equal in everything but the streaming message.
  bool same_settled(const SurfaceStamp& other) const noexcept;
  friend bool operator==(const SurfaceStamp&, const SurfaceStamp&) = default;
};

SurfaceStamp surface_stamp(const ConversationView& view, DeriveOptions options);

struct SurfaceSnapshot {
  SurfaceStamp stamp;
  CardIdentityTables tables;
  CardIdentityMap settled_identities;
};

SurfaceSnapshot surface_snapshot(const ConversationView& view, DeriveOptions options);

// How much work the last refresh did; for tests and the layout's counters.
enum class RefreshWork : std::uint8_t { Unchanged, StreamingOnly, Rebuilt };

class SurfaceSnapshotHolder {
 public:
  // Brings the snapshot up to the view and carries the expansion sets and the focus.
  RefreshWork refresh(const ConversationView& view, DeriveOptions options, CardExpansion& expansion,
                      std::optional<CardKey>& focused);

  const std::optional<SurfaceSnapshot>& snapshot() const noexcept { return snapshot_; }
  const CardIdentityMap& streaming_identities() const noexcept { return streaming_; }

 private:
  std::optional<SurfaceSnapshot> snapshot_;
  std::optional<SurfaceStamp> stamp_;
  CardIdentityMap streaming_;
};

}  // namespace ow::cli::tui
