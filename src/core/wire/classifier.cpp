#include "core/wire/classifier.hpp"

#include "core/message/text_util.hpp"

namespace ow::core {

ClassifierOutcome derive_classifier_outcome(ClassifierRiskLevel risk, ClassifierPermissivenessLevel permissiveness) {
  int credit = 0;
  if (permissiveness == ClassifierPermissivenessLevel::medium) credit = 1;
  if (permissiveness == ClassifierPermissivenessLevel::high) credit = 2;
  const int net = static_cast<int>(risk) - credit;
  if (net <= 0) return ClassifierOutcome::allow;
  return net == 1 ? ClassifierOutcome::unsure : ClassifierOutcome::deny;
}

std::expected<ClassifierExplanation, ClassifierExplanationError> ClassifierExplanation::make(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size() && chars < kMaxLen;) {
    std::size_t at = i;
    char32_t c = next_char(text, i);
    if (is_unicode_whitespace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
      if (++chars == kMaxLen) break;   // the cut may leave one trailing space
    }
    out.append(text.substr(at, i - at));
    ++chars;
  }
  if (out.empty()) return std::unexpected(ClassifierExplanationError{});
  return ClassifierExplanation(std::move(out));
}

}  // namespace ow::core
