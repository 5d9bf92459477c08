#include "tui_kit/unicode/word_class.hpp"

#include <utf8proc.h>

#include "base/utf8.hpp"

namespace ow::tui {

CharClass char_class(char32_t c) noexcept {
  if (base::is_unicode_whitespace(c)) return CharClass::Space;
  if (c > 0x10FFFF) return CharClass::Other;
  // Marks count as word characters so that a decomposed "é" does not split its word.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: return CharClass::Word;
    default: return CharClass::Other;
  }
}

}  // namespace ow::tui
