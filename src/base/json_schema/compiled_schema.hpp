// The internal form of a compiled schema: a flat table of nodes, one per subschema, whose
// keywords refer to other nodes by index, so "$ref" cycles need no ownership cycles.
// Built by schema_compiler.cpp, read-only afterwards, evaluated by validator.cpp.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace re2 {
class RE2;
}

namespace ow::json_schema::detail {

using NodeId = std::uint32_t;

// A subschema reached through a keyword; `segment` is the escaped JSON Pointer text that the
// evaluation path gains on the way (for example "/properties/a~1b").
struct Child {
  NodeId node = 0;
  std::string segment;
};

struct Regex {
  std::string source;
  std::shared_ptr<const re2::RE2> compiled;
};

enum TypeBit : std::uint8_t {
  kNull = 1, kBoolean = 2, kObject = 4, kArray = 8, kNumber = 16, kString = 32, kInteger = 64,
};

struct KType { std::uint8_t mask = 0; std::vector<std::string> names; };
struct KEnum { boost::json::array values; };
struct KConst { boost::json::value value; };
struct KNumberBound { enum Op { minimum, maximum, exclusive_minimum, exclusive_maximum } op; boost::json::value limit; };
struct KMultipleOf { boost::json::value divisor; };
struct KLength { bool is_min; std::uint64_t limit; };
struct KPattern { Regex regex; };
struct KItemCount { bool is_min; std::uint64_t limit; };
struct KUniqueItems {};
struct KPropertyCount { bool is_min; std::uint64_t limit; };
struct KRequired { std::vector<std::string> names; };
struct KDependentRequired { std::vector<std::pair<std::string, std::vector<std::string>>> dependencies; };
struct KProperties { std::vector<std::pair<std::string, Child>> properties; };
struct KPatternProperties { std::vector<std::pair<Regex, Child>> patterns; };
struct KAdditionalProperties {
  Child schema;
  std::vector<std::string> known;     // names of the sibling "properties"
  std::vector<Regex> known_patterns;  // the sibling "patternProperties"
};
struct KPropertyNames { Child schema; };
struct KDependentSchemas { std::vector<std::pair<std::string, Child>> dependencies; };
struct KPrefixItems { std::vector<Child> items; };
struct KItems { Child schema; std::size_t prefix = 0; };
struct KContains { Child schema; std::uint64_t min = 1; std::optional<std::uint64_t> max; };
struct KAllOf { std::vector<Child> schemas; };
struct KAnyOf { std::vector<Child> schemas; };
struct KOneOf { std::vector<Child> schemas; };
struct KNot { Child schema; };
struct KIf { Child condition; std::optional<Child> then_schema; std::optional<Child> else_schema; };
struct KRef { Child target; };
struct KUnevaluatedProperties { Child schema; };
struct KUnevaluatedItems { Child schema; };

using KeywordBody =
    std::variant<KType, KEnum, KConst, KNumberBound, KMultipleOf, KLength, KPattern, KItemCount, KUniqueItems,
                 KPropertyCount, KRequired, KDependentRequired, KProperties, KPatternProperties,
                 KAdditionalProperties, KPropertyNames, KDependentSchemas, KPrefixItems, KItems, KContains,
                 KAllOf, KAnyOf, KOneOf, KNot, KIf, KRef, KUnevaluatedProperties, KUnevaluatedItems>;

struct Keyword {
  std::string name;  // as written in the schema
  KeywordBody body;
};

struct Node {
  enum class Kind : std::uint8_t { always_valid, always_invalid, keywords } kind = Kind::keywords;
  std::string location;  // JSON Pointer of the subschema inside its document
  std::vector<Keyword> keywords;
  bool tracks_evaluated = false;  // has unevaluatedProperties/unevaluatedItems
};

struct CompiledSchema {
  std::vector<Node> nodes;
  NodeId root = 0;
};

}  // namespace ow::json_schema::detail
