// A trusted, code-owned declaration of one request option: its key, value kind, accepted
// values and aliases, quarantine and incompatibilities; and the errors every user of a
// declaration reports.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/record/decl.hpp"
#include "core/options/request_option_values.hpp"

namespace ow::core {

struct UnknownOptionKey {
  std::string key;   // as given; need not satisfy the key grammar
  std::string display() const;
  friend bool operator==(const UnknownOptionKey&, const UnknownOptionKey&) = default;
};

struct InvalidOptionValue {
  RequestOptionKey key;
  BoundedRequestOptionString value;
  // A value beyond the 512-byte bound cannot be carried and is replaced by the empty text.
  static InvalidOptionValue make(RequestOptionKey key, std::string_view value);
  std::string display() const;
  friend bool operator==(const InvalidOptionValue&, const InvalidOptionValue&) = default;
};

struct IncompatibleOptions {
  RequestOptionKey first;
  RequestOptionKey second;
  std::string display() const;
  friend bool operator==(const IncompatibleOptions&, const IncompatibleOptions&) = default;
};

struct QuarantinedOption {
  RequestOptionKey key;
  std::string display() const;
  friend bool operator==(const QuarantinedOption&, const QuarantinedOption&) = default;
};

struct RequestOptionDeclaration {
  RequestOptionKey key;
  RequestOptionValueKind value_kind = RequestOptionValueKind::Boolean;
  std::vector<BoundedRequestOptionString> accepted_values;
  std::vector<RequestOptionKey> key_aliases;
  std::map<BoundedRequestOptionString, BoundedRequestOptionString> value_aliases;
  bool quarantined = false;
  std::vector<RequestOptionKey> incompatible_with;

  static RequestOptionDeclaration make(RequestOptionKey key, RequestOptionValueKind kind);
  void add_accepted_value(BoundedRequestOptionString value);
  void add_value_alias(BoundedRequestOptionString alias, BoundedRequestOptionString value);
  // One raw text against this declaration; exact byte comparisons, one step of alias resolution.
  std::expected<RequestOptionValue, InvalidOptionValue> parse_value(std::string_view raw) const;

  friend bool operator==(const RequestOptionDeclaration&, const RequestOptionDeclaration&) = default;
};
OW_RL_DECLARE(RequestOptionDeclaration);

}  // namespace ow::core
