// The terminal event reader: terminal input, its decoder and the window-change deliveries of
// the process (one SIGWINCH handler, in rt), read synchronously with poll(2) or one item at a
// time without waiting. Dropping a reader and making a new one starts afresh: nothing it had
// read or queued reaches the new one.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include "tui_kit/input_decoder.hpp"
#include "tui_kit/input_event.hpp"
#include "tui_kit/tty_input.hpp"

namespace ow::tui {

struct ReadError {
  std::error_code error;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};
struct EndOfStream {
  friend bool operator==(EndOfStream, EndOfStream) = default;
};

// One item of the terminal's event stream.
struct InputItem {
  std::variant<Event, ReadError, EndOfStream> value;

  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&value);
  }
  friend bool operator==(const InputItem&, const InputItem&) = default;
};

class EventReader {
 public:
  // Reads `input`; a window change is reported as Resize with the size of its terminal. When
  // rt cannot hand out a window-change descriptor, no Resize is reported.
  explicit EventReader(TtyInput input);
  // The controlling terminal (TtyInput::open).
  static EventReader open() { return EventReader(TtyInput::open()); }

  EventReader(EventReader&& other) noexcept;
  EventReader& operator=(EventReader&& other) noexcept;
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;
  ~EventReader();

  // Bytes read before this reader existed (the background query's other input), decoded
  // ahead of anything it reads.
  void push_input(std::string_view bytes);

  // The next item if one is ready, without waiting. After the end of the input, queued events
  // come first, then EndOfStream every time.
  std::optional<InputItem> try_next();
  // Waits until an item is ready or `timeout` has passed (forever without one).
  std::optional<InputItem> poll_event(std::optional<std::chrono::milliseconds> timeout);

  void expect_cursor_report() noexcept { decoder_.expect_cursor_report(); }
  std::optional<InternalReply> next_reply() { return decoder_.next_reply(); }

  // What to wait on for readability before trying again; -1 when absent.
  int input_fd() const noexcept { return input_.fd(); }
  int window_change_fd() const noexcept { return window_change_fd_; }

 private:
  void take_window_change();

  TtyInput input_;
  InputDecoder decoder_;
  int window_change_fd_ = -1;
  std::optional<Resize> resize_;
  bool ended_ = false;
};

}  // namespace ow::tui
