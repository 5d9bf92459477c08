// The terminal event source a render loop reads through: armed, it has one live event reader;
// disarmed, it has none and is never ready. Arming after a disarm makes a new reader, so
// nothing queued in the dropped one (typed into an editor, say) is ever delivered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tui_kit/event_reader.hpp"

namespace ow::tui {

class TerminalEventSource {
 public:
  virtual ~TerminalEventSource() = default;

  // Makes sure a reader exists; making one increments the generation.
  virtual void arm() = 0;
  // Drops the reader, if any.
  virtual void disarm() = 0;
  // An event, a read error or the end of the stream; nothing when none is ready, and always
  // nothing while disarmed.
  virtual std::optional<InputItem> poll_next() = 0;
  virtual std::uint64_t generation() const = 0;
  // The descriptors that become readable when poll_next may have something new; none while
  // disarmed. The asynchronous adapter waits on them.
  virtual std::vector<int> wait_descriptors() const = 0;
};

// The production source, over EventReader.
class ReaderEventSource final : public TerminalEventSource {
 public:
  using Opener = std::function<EventReader()>;

  // `leftover`: bytes read before the first reader (the background query's other input); the
  // first reader decodes them before anything it reads. `open` makes each reader.
  explicit ReaderEventSource(std::string leftover = {}, Opener open = &EventReader::open);

  void arm() override;
  void disarm() override { reader_.reset(); }
  std::optional<InputItem> poll_next() override;
  std::uint64_t generation() const override { return generation_; }
  std::vector<int> wait_descriptors() const override;

  bool armed() const noexcept { return reader_.has_value(); }
  // The live reader, for its replies and cursor-report bookkeeping; null while disarmed.
  EventReader* reader() noexcept { return reader_ ? &*reader_ : nullptr; }

 private:
  Opener open_;
  std::string leftover_;
  std::optional<EventReader> reader_;
  std::uint64_t generation_ = 0;
};

}  // namespace ow::tui
