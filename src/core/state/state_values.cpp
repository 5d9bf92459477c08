#include "core/state/state_values.hpp"

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "core/message/text_util.hpp"

namespace ow::core {

CwdStack::CwdStack(std::filesystem::path floor) : floor_(std::move(floor)) {}

void CwdStack::push(std::filesystem::path path) { stack_.push_back(std::move(path)); }

std::optional<std::filesystem::path> CwdStack::pop() {
  if (stack_.empty()) return std::nullopt;
  std::filesystem::path top = std::move(stack_.back());
  stack_.pop_back();
  return top;
}

std::expected<void, std::string> validate_scratch_write(std::string_view key, const rl::Json& value) {
  if (key.size() > kScratchKeyMaxBytes)
    return std::unexpected("scratch pad key exceeds " + std::to_string(kScratchKeyMaxBytes) + "-byte limit (" +
                           std::to_string(key.size()) + " bytes)");
  const std::size_t len = rl::to_json(value).size();
  if (len > kScratchValueMaxBytes)
    return std::unexpected("scratch pad value exceeds " + std::to_string(kScratchValueMaxBytes) + "-byte limit (" +
                           std::to_string(len) + " bytes)");
  return {};
}

std::string encode_skill_name_for_scratch_key(std::string_view skill_name) {
  std::string out;
  out.reserve(skill_name.size());
  for (char c : skill_name) {
    if (c == '.')
      out += "_dot_";
    else
      out += c;
  }
  return out;
}

std::string normalize_conversation_update_text(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const char32_t c = next_char(text, i);
    if (is_unicode_whitespace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(at, i - at));
  }
  return out;
}

namespace {

// Byte length of the first `chars` scalar values of text.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < chars && i < text.size(); ++n) next_char(text, i);
  return i;
}

}  // namespace

std::string ConversationUpdateTextError::display() const {
  if (kind == Kind::empty) return "conversation update must not be empty";
  return "conversation update exceeds 200 characters (got " + std::to_string(count) + ")";
}

std::expected<ConversationUpdateText, ConversationUpdateTextError> ConversationUpdateText::make(std::string_view text) {
  std::string normal = normalize_conversation_update_text(text);
  const std::size_t n = char_count(normal);
  if (n == 0) return std::unexpected(ConversationUpdateTextError{});
  if (n > kMaxChars) return std::unexpected(ConversationUpdateTextError{ConversationUpdateTextError::Kind::too_long, n});
  return ConversationUpdateText(std::move(normal));
}

std::expected<ConversationUpdateText, ConversationUpdateTextError> ConversationUpdateText::read_lenient(
    std::string_view text) {
  std::string normal = normalize_conversation_update_text(text);
  if (normal.empty()) return std::unexpected(ConversationUpdateTextError{});
  normal.resize(prefix_bytes(normal, kMaxChars));
  return ConversationUpdateText(std::move(normal));
}

std::string_view display(GitDirectoryV1Error e) {
  return e == GitDirectoryV1Error::empty ? "git directory path must not be empty"
                                         : "git directory path must be absolute";
}

std::expected<GitDirectoryV1, GitDirectoryV1Error> GitDirectoryV1::make(std::filesystem::path path) {
  if (path.empty()) return std::unexpected(GitDirectoryV1Error::empty);
  if (!path.is_absolute()) return std::unexpected(GitDirectoryV1Error::not_absolute);
  return GitDirectoryV1(std::move(path));
}

std::string plan_fingerprint(std::string_view file_bytes) {
  const auto digest = base::blake3(file_bytes);
  return base::hex_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

}  // namespace ow::core
