#include "daemon/permissions/classifier/classifier_error.hpp"

#include "core/options/text_quote.hpp"

namespace ow::daemon::permissions::classifier {

std::string_view ClassifierError::kind_code() const {
  switch (kind) {
    case Kind::ModelUnavailable: return "model_unavailable";
    case Kind::ProviderUnavailable: return "provider_unavailable";
    case Kind::ProviderFailed: return "provider_failed";
    case Kind::MalformedJson: return "malformed_json";
    case Kind::InvalidSchema: return "invalid_schema";
    case Kind::UnsupportedDecision: return "unsupported_decision";
    case Kind::UnsupportedStreamOutput: return "unsupported_stream_output";
  }
  return "model_unavailable";
}

std::string ClassifierError::display() const {
  std::string out;
  switch (kind) {
    case Kind::ModelUnavailable: out = "classifier model unavailable: "; break;
    case Kind::ProviderUnavailable: out = "classifier provider unavailable: "; break;
    case Kind::ProviderFailed:
      out = "classifier provider failed: ";
      if (provider_error) out.append(provider_error->display());
      return out;
    case Kind::MalformedJson: out = "classifier returned malformed JSON: "; break;
    case Kind::InvalidSchema: out = "classifier response schema is invalid: "; break;
    case Kind::UnsupportedDecision: out = "classifier decision is unsupported: "; break;
    case Kind::UnsupportedStreamOutput: out = "classifier returned unsupported stream output: "; break;
  }
  out.append(text);
  return out;
}

std::string sanitize_error_message(std::string_view text) {
  constexpr std::size_t kMaxChars = 200;
  std::string out;
  std::size_t chars = 0;
  std::size_t cut = std::string::npos;   // byte length after 197 characters
  bool pending = false;
  auto append = [&](std::string_view piece) {
    out.append(piece);
    ++chars;
    if (chars == kMaxChars - 3) cut = out.size();
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = core::next_code_point(text, i);
    if (core::is_unicode_whitespace(c)) {
      pending = true;
      continue;
    }
    if (c < 0x20 || c == 0x7F) continue;
    if (pending && !out.empty()) append(" ");
    pending = false;
    // A byte that starts no valid sequence reads as U+FFFD; keep the text valid UTF-8.
    if (c == 0xFFFD && text.substr(start, i - start) != "\xEF\xBF\xBD") {
      append("\xEF\xBF\xBD");
    } else {
      append(text.substr(start, i - start));
    }
  }
  if (chars <= kMaxChars) return out;
  out.resize(cut);
  out.append("...");
  return out;
}

}  // namespace ow::daemon::permissions::classifier
