// Side channels of one tool call: where a write landed (WriteTargetSink) and which file a read
// saw, with a digest of its content (ReadProvenanceSink). Both are cheap shared handles, cloned
// into the tool's context and drained after the tool returns.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ow::core {

// XXH64 with seed 0 as 16 lowercase hexadecimal digits; detects change only.
std::string content_hash(std::string_view bytes);

template <class T>
class SharedSlot {
 public:
  SharedSlot() : state_(std::make_shared<State>()) {}
  // Replaces any earlier value: the last one of a call wins.
  void record(T value) const {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
  }
  std::optional<T> take() const {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_;
};

class WriteTargetSink : public SharedSlot<std::filesystem::path> {};

struct ReadRecord {
  std::filesystem::path path;  // absolute, canonical where possible
  std::string content_hash;
  bool flag = true;  // every producer sets it; carried along unchanged
  friend bool operator==(const ReadRecord&, const ReadRecord&) = default;
};

class ReadProvenanceSink : public SharedSlot<ReadRecord> {};

// The record when its path has the same components as `path`, else nothing.
std::optional<ReadRecord> provenance_matching_path(const std::optional<ReadRecord>& record,
                                                   const std::filesystem::path& path);

}  // namespace ow::core
