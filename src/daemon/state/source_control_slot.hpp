// The session's current source-control identity, as `GET /state` reports it: replaced whole,
// read without waiting on anything but a pointer swap.
//
// Refreshes overlap (a prompt accepted while an earlier refresh still runs a command). Each run
// takes a start number first; a run stores only while no later-started run has stored, so a
// slow older run never overwrites what a newer one saw. A newer run that found the value
// unchanged counts as having stored it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/state/state_snapshot.hpp"

namespace ow::daemon::state {

class SourceControlSlot {
 public:
  using Value = std::shared_ptr<const core::SourceControlSnapshot>;   // null: absent

  Value load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::optional<core::SourceControlSnapshot> get() const;

  // The number of a run that starts now; later runs get larger numbers.
  std::uint64_t begin_run() {
    std::lock_guard lock(mutex_);
    return ++started_;
  }

  enum class Store { changed, unchanged, superseded };
  // Compares `next` with the stored value (all five fields) and stores it when it differs,
  // unless a run started after `run` has already stored: then nothing changes.
  Store store_from_run(std::uint64_t run, std::optional<core::SourceControlSnapshot> next);

 private:
  mutable std::mutex mutex_;
  Value value_;
  std::uint64_t started_ = 0;
  std::uint64_t stored_by_ = 0;
};

}  // namespace ow::daemon::state
