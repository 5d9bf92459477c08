#include "tui_kit/symbol.hpp"

#include <algorithm>
#include <cstddef>

#include "tui_kit/unicode/width.hpp"

namespace ow::tui {

static_assert(sizeof(Symbol) == 24, "a cell should stay small");

Symbol::Symbol(Symbol&& other) noexcept {
  std::memcpy(bytes_, other.bytes_, kInline);
  tag_ = other.tag_;
  width_ = other.width_;
  other.set_inline(" ", 1);
}

Symbol& Symbol::operator=(const Symbol& other) {
  if (this != &other) assign(other.view(), other.width_);
  return *this;
}

Symbol& Symbol::operator=(Symbol&& other) noexcept {
  if (this != &other) {
    release();
    std::memcpy(bytes_, other.bytes_, kInline);
    tag_ = other.tag_;
    width_ = other.width_;
    other.set_inline(" ", 1);
  }
  return *this;
}

void Symbol::release() noexcept {
  static_assert(offsetof(Symbol, tag_) == offsetof(Symbol, bytes_) + kInline, "equality reads both at once");
  if (tag_ == kHeap) delete[] heap_data();
  tag_ = 0;
}

void Symbol::assign(std::string_view text) {
  const std::size_t width = str_width(text);
  assign(text, static_cast<std::uint16_t>(std::min<std::size_t>(width, 0xFFFF)));
}

void Symbol::assign(std::string_view text, std::uint16_t width) {
  if (text.size() <= kInline) {
    // `text` may point into our own storage (self-assignment through view()).
    char copy[kInline];
    std::memcpy(copy, text.data(), text.size());
    release();
    std::memset(bytes_, 0, kInline);
    std::memcpy(bytes_, copy, text.size());
    tag_ = static_cast<std::uint8_t>(text.size());
  } else {
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), 0xFFFFFFFFu));
    char* data = new char[size];
    std::memcpy(data, text.data(), size);
    release();
    std::memcpy(bytes_, &data, sizeof data);
    std::memcpy(bytes_ + sizeof data, &size, sizeof size);
    tag_ = kHeap;
  }
  width_ = width;
}

}  // namespace ow::tui
