#include "tui_text/wrap/line_breaks.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace ow::tui_text {

namespace {

// Null when ICU cannot build the rules (no data); callers then break after spaces only.
const icu::BreakIterator* prototype() {
  static const std::unique_ptr<icu::BreakIterator> instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return instance.get();
}

// Iterators are not thread-safe, and building one from the rules is slow: each thread clones
// the prototype once.
icu::BreakIterator* thread_iterator() {
  thread_local const std::unique_ptr<icu::BreakIterator> local = []() -> std::unique_ptr<icu::BreakIterator> {
    const icu::BreakIterator* proto = prototype();
    if (proto == nullptr) return nullptr;
    static std::mutex clone_mutex;
    std::lock_guard lock(clone_mutex);
    return std::unique_ptr<icu::BreakIterator>(proto->clone());
  }();
  return local.get();
}

std::vector<std::size_t> after_spaces(std::string_view text) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' && (i + 1 == text.size() || text[i + 1] != ' ')) out.push_back(i + 1);
  }
  if (out.empty() || out.back() != text.size()) out.push_back(text.size());
  return out;
}

}  // namespace

std::vector<std::size_t> line_break_opportunities(std::string_view text) {
  if (text.empty()) return {};
  icu::BreakIterator* it = thread_iterator();
  // ICU indexes are 32-bit.
  if (it == nullptr || text.size() > static_cast<std::size_t>(INT32_MAX)) return after_spaces(text);
  UErrorCode status = U_ZERO_ERROR;
  UText ut = UTEXT_INITIALIZER;
  utext_openUTF8(&ut, text.data(), static_cast<int64_t>(text.size()), &status);
  it->setText(&ut, status);
  if (U_FAILURE(status)) {
    utext_close(&ut);
    return after_spaces(text);
  }
  std::vector<std::size_t> out;
  // With a UTF-8 UText the iterator's native indexes are byte offsets.
  for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) {
    out.push_back(static_cast<std::size_t>(b));
  }
  // The iterator keeps a shallow clone of the UText; point it away from our bytes.
  UText empty = UTEXT_INITIALIZER;
  utext_openUTF8(&empty, "", 0, &status);
  it->setText(&empty, status);
  utext_close(&empty);
  utext_close(&ut);
  if (out.empty() || out.back() != text.size()) out.push_back(text.size());
  return out;
}

}  // namespace ow::tui_text
