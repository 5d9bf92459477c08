#include "tui_kit/event_source.hpp"

#include <utility>

namespace ow::tui {

ReaderEventSource::ReaderEventSource(std::string leftover, Opener open)
    : open_(std::move(open)), leftover_(std::move(leftover)) {}

void ReaderEventSource::arm() {
  if (reader_) return;
  reader_.emplace(open_());
  ++generation_;
  if (!leftover_.empty()) {
    reader_->push_input(leftover_);
    leftover_ = std::string();
  }
}

std::optional<InputItem> ReaderEventSource::poll_next() {
  if (!reader_) return std::nullopt;
  return reader_->try_next();
}

std::vector<int> ReaderEventSource::wait_descriptors() const {
  std::vector<int> fds;
  if (!reader_) return fds;
  fds.push_back(reader_->input_fd());
  if (reader_->window_change_fd() >= 0) fds.push_back(reader_->window_change_fd());
  return fds;
}

}  // namespace ow::tui
