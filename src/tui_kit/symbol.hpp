// What one cell shows: one grapheme (or a blank) with its display width. Up to 21 bytes are
// kept inline, which covers every ordinary grapheme; longer ones (emoji families, stacked
// combining marks) go to the heap.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace ow::tui {

class Symbol {
 public:
  Symbol() noexcept { set_inline(" ", 1); }
  // The width is measured with str_width.
  explicit Symbol(std::string_view text) { assign(text); }
  Symbol(std::string_view text, std::uint16_t width) { assign(text, width); }
  Symbol(const Symbol& other) { assign(other.view(), other.width_); }
  Symbol(Symbol&& other) noexcept;
  Symbol& operator=(const Symbol& other);
  Symbol& operator=(Symbol&& other) noexcept;
  ~Symbol() { release(); }

  void assign(std::string_view text);
  // For writers that measured the grapheme already.
  void assign(std::string_view text, std::uint16_t width);
  void set_blank() noexcept {
    release();
    set_inline(" ", 1);
  }

  std::string_view view() const noexcept {
    if (tag_ != kHeap) return {bytes_, tag_};
    return {heap_data(), heap_size()};
  }
  std::uint16_t width() const noexcept { return width_; }
  bool is_blank() const noexcept { return tag_ == 1 && bytes_[0] == ' '; }

  friend bool operator==(const Symbol& a, const Symbol& b) noexcept {
    // The diff compares every cell of every frame: inline symbols compare without building views.
    // Unused inline bytes are kept zero, so a fixed-size compare (a few loads) decides.
    if (a.tag_ != kHeap && b.tag_ != kHeap) return std::memcmp(a.bytes_, b.bytes_, kInline + 1) == 0;
    return a.tag_ == b.tag_ && a.view() == b.view();
  }

 private:
  static constexpr std::size_t kInline = 21;
  static constexpr std::uint8_t kHeap = 0xFF;

  void set_inline(const char* data, std::size_t size) noexcept {
    std::memset(bytes_, 0, kInline);
    std::memcpy(bytes_, data, size);
    tag_ = static_cast<std::uint8_t>(size);
    width_ = 1;
  }
  char* heap_data() const noexcept {
    char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  std::uint32_t heap_size() const noexcept {
    std::uint32_t n;
    std::memcpy(&n, bytes_ + sizeof(char*), sizeof n);
    return n;
  }
  void release() noexcept;

  char bytes_[kInline];    // right after it, so equality compares both in one go
  std::uint8_t tag_ = 0;  // inline length, or kHeap
  std::uint16_t width_ = 1;
};

}  // namespace ow::tui
