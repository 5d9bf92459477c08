// The result of a text pass that usually changes nothing: a view of the input itself when it
// did not change, or the new text it owns. The passes run on every streamed delta, so the
// common case must not copy.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace ow::tui_text {

class Rewritten {
 public:
  // `input` must outlive the result (and any view taken of it).
  static Rewritten unchanged(std::string_view input) noexcept {
    Rewritten r;
    r.input_ = input;
    return r;
  }
  static Rewritten changed(std::string text) noexcept {
    Rewritten r;
    r.owned_ = std::move(text);
    r.changed_ = true;
    return r;
  }

  bool is_changed() const noexcept { return changed_; }
  std::string_view view() const noexcept { return changed_ ? std::string_view(owned_) : input_; }
  std::string into_string() && { return changed_ ? std::move(owned_) : std::string(input_); }

 private:
  Rewritten() = default;
  std::string_view input_;
  std::string owned_;
  bool changed_ = false;
};

}  // namespace ow::tui_text
