// The vocabulary of provider request options: validated option keys, length-bounded option
// strings, option values (a boolean or a string) and the bounded map of raw values a
// provider reports back about one inference.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/record/decl.hpp"

namespace ow::core {

// ^[a-z][a-z0-9]*(?:_[a-z0-9]+)*$, any length.
bool is_request_option_key(std::string_view text);

struct RequestOptionKeyError {
  std::string text;   // the whole rejected text
  // "invalid request option key " + the first 125 characters (then "...") debug-quoted.
  std::string display() const;
  friend bool operator==(const RequestOptionKeyError&, const RequestOptionKeyError&) = default;
};

class RequestOptionKey {
 public:
  RequestOptionKey() = default;   // only as a target of reading; holds no valid key
  static std::expected<RequestOptionKey, RequestOptionKeyError> make(std::string text);
  static std::expected<RequestOptionKey, RequestOptionKeyError> from_str(std::string_view text);
  const std::string& as_str() const { return text_; }
  std::string to_owned_string() const { return text_; }
  friend auto operator<=>(const RequestOptionKey&, const RequestOptionKey&) = default;
  friend bool operator==(const RequestOptionKey&, const RequestOptionKey&) = default;

 private:
  explicit RequestOptionKey(std::string text) : text_(std::move(text)) {}
  std::string text_;
};
OW_RL_DECLARE(RequestOptionKey);

struct BoundedRequestOptionStringError {
  std::size_t actual = 0;
  std::size_t limit = 512;
  // "request option string exceeds 512 UTF-8 bytes (got N)"
  std::string display() const;
  friend bool operator==(const BoundedRequestOptionStringError&, const BoundedRequestOptionStringError&) = default;
};

// UTF-8 text of at most 512 bytes; the empty text is allowed.
class BoundedRequestOptionString {
 public:
  static constexpr std::size_t kMaxBytes = 512;
  BoundedRequestOptionString() = default;
  static std::expected<BoundedRequestOptionString, BoundedRequestOptionStringError> make(std::string text);
  const std::string& as_str() const { return text_; }
  std::string to_owned_string() const { return text_; }
  friend auto operator<=>(const BoundedRequestOptionString&, const BoundedRequestOptionString&) = default;
  friend bool operator==(const BoundedRequestOptionString&, const BoundedRequestOptionString&) = default;

 private:
  explicit BoundedRequestOptionString(std::string text) : text_(std::move(text)) {}
  std::string text_;
};
OW_RL_DECLARE(BoundedRequestOptionString);

enum class RequestOptionValueKind { Boolean, Enum };
OW_RL_DECLARE(RequestOptionValueKind);

// A boolean, a value an enum declaration accepts (Enum), or a string whose acceptance has
// not been established (Open). Enum and Open write the same JSON string; a string reads as Open.
struct RequestOptionValue {
  struct Boolean {
    bool value;   // no initializer: the variant must stay default-constructible here
    friend bool operator==(const Boolean&, const Boolean&) = default;
  };
  struct Enum {
    BoundedRequestOptionString value;
    friend bool operator==(const Enum&, const Enum&) = default;
  };
  struct Open {
    BoundedRequestOptionString value;
    friend bool operator==(const Open&, const Open&) = default;
  };
  std::variant<Boolean, Enum, Open> v;

  static RequestOptionValue boolean(bool b);
  static RequestOptionValue enum_value(BoundedRequestOptionString s);
  static RequestOptionValue open(BoundedRequestOptionString s);
  friend bool operator==(const RequestOptionValue&, const RequestOptionValue&) = default;
};
OW_RL_DECLARE(RequestOptionValue);

// What a provider reported back, by its own option names; at most 32 entries, in byte order.
class BoundedRawProviderValueMap {
 public:
  static constexpr std::size_t kMaxEntries = 32;
  struct Full {
    friend bool operator==(const Full&, const Full&) = default;
  };
  using Map = std::map<BoundedRequestOptionString, BoundedRequestOptionString>;

  BoundedRawProviderValueMap() = default;
  std::size_t len() const { return entries_.size(); }
  bool is_empty() const { return entries_.empty(); }
  const Map& iter() const { return entries_; }
  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }
  // Replacing an existing name always succeeds; a new name beyond 32 entries is refused.
  std::expected<std::optional<BoundedRequestOptionString>, Full> insert(BoundedRequestOptionString name,
                                                                        BoundedRequestOptionString value);
  friend bool operator==(const BoundedRawProviderValueMap&, const BoundedRawProviderValueMap&) = default;

 private:
  Map entries_;
};
OW_RL_DECLARE(BoundedRawProviderValueMap);

}  // namespace ow::core
