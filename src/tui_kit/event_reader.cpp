#include "tui_kit/event_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "rt/signal.hpp"
#include "tui_kit/tty.hpp"

namespace ow::tui {

EventReader::EventReader(TtyInput input) : input_(std::move(input)) {
  if (auto fd = rt::delivery_descriptor(rt::Signal::window_change)) window_change_fd_ = *fd;
}

EventReader::EventReader(EventReader&& other) noexcept
    : input_(std::move(other.input_)),
      decoder_(std::move(other.decoder_)),
      window_change_fd_(std::exchange(other.window_change_fd_, -1)),
      resize_(std::exchange(other.resize_, std::nullopt)),
      ended_(other.ended_) {}

EventReader& EventReader::operator=(EventReader&& other) noexcept {
  if (this != &other) {
    if (window_change_fd_ >= 0) ::close(window_change_fd_);
    input_ = std::move(other.input_);
    decoder_ = std::move(other.decoder_);
    window_change_fd_ = std::exchange(other.window_change_fd_, -1);
    resize_ = std::exchange(other.resize_, std::nullopt);
    ended_ = other.ended_;
  }
  return *this;
}

EventReader::~EventReader() {
  if (window_change_fd_ >= 0) ::close(window_change_fd_);
}

void EventReader::push_input(std::string_view bytes) {
  if (!bytes.empty()) decoder_.feed(bytes, false);
}

// Every delivery since the last look gives one Resize, with the size as it is now.
void EventReader::take_window_change() {
  if (window_change_fd_ < 0) return;
  bool delivered = false;
  char bytes[64];
  for (;;) {
    const ssize_t n = ::read(window_change_fd_, bytes, sizeof bytes);
    if (n > 0) {
      delivered = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (!delivered) return;
  IoResult<Size> size = window_size(input_.fd());
  if (!size) size = window_size();
  if (size) resize_ = Resize{size->width, size->height};
}

std::optional<InputItem> EventReader::try_next() {
  take_window_change();
  if (resize_) return InputItem{Event{*std::exchange(resize_, std::nullopt)}};
  if (std::optional<Event> event = decoder_.next()) return InputItem{std::move(*event)};
  if (ended_) return InputItem{EndOfStream{}};
  for (;;) {
    IoResult<TtyInput::Chunk> chunk = input_.read_available();
    if (!chunk) return InputItem{ReadError{chunk.error()}};
    if (chunk->end_of_file) {
      ended_ = true;
      decoder_.feed({}, false);
      if (std::optional<Event> event = decoder_.next()) return InputItem{std::move(*event)};
      return InputItem{EndOfStream{}};
    }
    if (chunk->bytes.empty()) return std::nullopt;
    decoder_.feed(chunk->bytes, chunk->more_available);
    if (std::optional<Event> event = decoder_.next()) return InputItem{std::move(*event)};
    // A read that did not fill the buffer took everything there was.
    if (!chunk->more_available) return std::nullopt;
  }
}

std::optional<InputItem> EventReader::poll_event(std::optional<std::chrono::milliseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    if (std::optional<InputItem> item = try_next()) return item;
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      wait_ms = left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
    }
    pollfd fds[2] = {{.fd = input_.fd(), .events = POLLIN, .revents = 0},
                     {.fd = window_change_fd_, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(fds, window_change_fd_ >= 0 ? 2 : 1, wait_ms);
    if (ready < 0 && errno != EINTR) return InputItem{ReadError{std::error_code(errno, std::system_category())}};
  }
}

}  // namespace ow::tui
