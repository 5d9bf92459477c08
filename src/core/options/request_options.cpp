#include <fmt/format.h>

#include "core/options/request_option_assignments.hpp"
#include "core/options/request_option_declaration.hpp"
#include "core/options/request_option_values.hpp"
#include "core/options/text_quote.hpp"

namespace ow::core {

namespace {
constexpr std::size_t kShownKeyChars = 125;
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

bool is_request_option_key(std::string_view text) {
  if (text.empty() || text.front() < 'a' || text.front() > 'z' || text.back() == '_') return false;
  char prev = 0;
  for (char c : text) {
    if (c == '_') {
      if (prev == '_') return false;
    } else if (!lower_or_digit(c)) {
      return false;
    }
    prev = c;
  }
  return true;
}

std::string RequestOptionKeyError::display() const {
  return "invalid request option key " + debug_quote(shorten_chars(text, kShownKeyChars));
}

std::expected<RequestOptionKey, RequestOptionKeyError> RequestOptionKey::make(std::string text) {
  if (!is_request_option_key(text)) return std::unexpected(RequestOptionKeyError{std::move(text)});
  return RequestOptionKey(std::move(text));
}

std::expected<RequestOptionKey, RequestOptionKeyError> RequestOptionKey::from_str(std::string_view text) {
  return make(std::string(text));
}

std::string BoundedRequestOptionStringError::display() const {
  return fmt::format("request option string exceeds {} UTF-8 bytes (got {})", limit, actual);
}

std::expected<BoundedRequestOptionString, BoundedRequestOptionStringError> BoundedRequestOptionString::make(
    std::string text) {
  if (text.size() > kMaxBytes) return std::unexpected(BoundedRequestOptionStringError{text.size(), kMaxBytes});
  return BoundedRequestOptionString(std::move(text));
}

RequestOptionValue RequestOptionValue::boolean(bool b) { return {Boolean{b}}; }
RequestOptionValue RequestOptionValue::enum_value(BoundedRequestOptionString s) { return {Enum{std::move(s)}}; }
RequestOptionValue RequestOptionValue::open(BoundedRequestOptionString s) { return {Open{std::move(s)}}; }

std::expected<std::optional<BoundedRequestOptionString>, BoundedRawProviderValueMap::Full>
BoundedRawProviderValueMap::insert(BoundedRequestOptionString name, BoundedRequestOptionString value) {
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    std::optional<BoundedRequestOptionString> previous = std::move(it->second);
    it->second = std::move(value);
    return previous;
  }
  if (entries_.size() >= kMaxEntries) return std::unexpected(Full{});
  entries_.emplace(std::move(name), std::move(value));
  return std::optional<BoundedRequestOptionString>{};
}

// ---- declarations ----------------------------------------------------------------------------

std::string UnknownOptionKey::display() const {
  return "unknown request option key: " + shorten_chars(key, kShownKeyChars);
}

InvalidOptionValue InvalidOptionValue::make(RequestOptionKey key, std::string_view value) {
  auto bounded = BoundedRequestOptionString::make(std::string(value));
  return {std::move(key), bounded ? std::move(*bounded) : BoundedRequestOptionString{}};
}

std::string InvalidOptionValue::display() const {
  return fmt::format("invalid value BoundedRequestOptionString({}) for request option {}", debug_quote(value.as_str()),
                     key.as_str());
}

std::string IncompatibleOptions::display() const {
  return fmt::format("incompatible request options: {} and {}", first.as_str(), second.as_str());
}

std::string QuarantinedOption::display() const { return "request option is quarantined: " + key.as_str(); }

RequestOptionDeclaration RequestOptionDeclaration::make(RequestOptionKey key, RequestOptionValueKind kind) {
  RequestOptionDeclaration d;
  d.key = std::move(key);
  d.value_kind = kind;
  return d;
}

void RequestOptionDeclaration::add_accepted_value(BoundedRequestOptionString value) {
  accepted_values.push_back(std::move(value));
}
void RequestOptionDeclaration::add_value_alias(BoundedRequestOptionString alias, BoundedRequestOptionString value) {
  value_aliases.insert_or_assign(std::move(alias), std::move(value));
}

std::expected<RequestOptionValue, InvalidOptionValue> RequestOptionDeclaration::parse_value(
    std::string_view raw) const {
  auto bounded = BoundedRequestOptionString::make(std::string(raw));
  if (!bounded) return std::unexpected(InvalidOptionValue{key, BoundedRequestOptionString{}});
  if (value_kind == RequestOptionValueKind::Enum) {
    BoundedRequestOptionString candidate = *bounded;
    if (auto alias = value_aliases.find(candidate); alias != value_aliases.end()) candidate = alias->second;
    for (const auto& accepted : accepted_values)
      if (accepted == candidate) return RequestOptionValue::enum_value(std::move(candidate));
    return std::unexpected(InvalidOptionValue{key, std::move(candidate)});
  }
  if (raw == "true") return RequestOptionValue::boolean(true);
  if (raw == "false") return RequestOptionValue::boolean(false);
  return std::unexpected(InvalidOptionValue{key, std::move(*bounded)});
}

// ---- assignment maps -------------------------------------------------------------------------

const RequestOptionValue* RequestOptionAssignmentMap::get(const RequestOptionKey& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<RequestOptionValue> RequestOptionAssignmentMap::insert(RequestOptionKey key, RequestOptionValue value) {
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    std::optional<RequestOptionValue> previous = std::move(it->second);
    it->second = std::move(value);
    return previous;
  }
  entries_.emplace(std::move(key), std::move(value));
  return std::nullopt;
}

std::optional<RequestOptionValue> RequestOptionAssignmentMap::remove(const RequestOptionKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  std::optional<RequestOptionValue> previous = std::move(it->second);
  entries_.erase(it);
  return previous;
}

void RequestOptionAssignmentMap::merge(const RequestOptionAssignmentMap& other) {
  Map copy = other.entries_;   // `other` may be this very map
  for (auto& [k, v] : copy) entries_.insert_or_assign(k, std::move(v));
}

}  // namespace ow::core
