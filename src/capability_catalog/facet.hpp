// One facet definition file: YAML front matter naming the facet and holding its settings (the
// `ostrawind` block: model, tool and skill policy, hints, colours, transitions), then the prompt
// template body. The parser is a pure function of the text; it reads nothing, knows no other
// facet and expands no tool list (discovery's tool policy does that).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "color/facet_color.hpp"

namespace ow::capability_catalog {

// A rule for switching from the facet to the target named by its key.
struct FacetTransition {
  std::optional<std::string> condition;   // absent: unconditional
  bool allowed = false;
  friend bool operator==(const FacetTransition&, const FacetTransition&) = default;
};

struct ParsedFacet {
  std::string name;
  std::vector<std::string> fallback_models;   // file order, duplicates kept
  std::vector<std::string> tools;             // as authored
  std::vector<std::string> effective_tools;   // a copy of `tools` until the tool policy resolves it
  std::vector<std::string> tools_deny;
  std::vector<std::string> undeferred_tools;  // as authored until the tool policy resolves it
  std::vector<std::string> skills_allow;      // as authored until skill tags are expanded
  std::vector<std::string> skills_deny;
  std::string body;                           // the template after the closing line, verbatim
  std::optional<std::string> description;
  std::optional<std::string> model;
  std::optional<std::string> autonomous_hint;   // `autonomous_hint`, else its alias `auto_facet_hint`
  std::optional<std::string> compaction_hint;
  std::unordered_map<std::string, FacetTransition> facet_transitions;
  std::optional<color::FacetColor> color_light;   // `color_light`, else `color`
  std::optional<color::FacetColor> color_dark;    // `color_dark`, else `color`
  bool skills_access_closed = false;
  friend bool operator==(const ParsedFacet&, const ParsedFacet&) = default;
};

// Failures of parsing a facet file and of its tool policy. `label` is the caller's text for the
// file (a path or a source reference); the two tool cases name the facet in `name` instead.
struct FacetParseError {
  enum class Kind {
    NoFrontMatter,
    FrontMatterParse,
    MissingName,
    NameMismatch,
    TransitionsNotMapping,
    UndeferredNotInTools,
    DeniedAndUndeferred
  };
  Kind kind = Kind::NoFrontMatter;
  std::string label;
  std::string message;   // FrontMatterParse
  std::string name;      // NameMismatch: the defined name; the tool cases: the facet
  std::string stem;      // NameMismatch
  std::string tool;      // the tool cases

  static FacetParseError no_front_matter(std::string label);
  static FacetParseError front_matter(std::string label, std::string message);
  static FacetParseError missing_name(std::string label);
  static FacetParseError name_mismatch(std::string label, std::string name, std::string stem);
  static FacetParseError transitions_not_mapping(std::string label);
  static FacetParseError undeferred_not_in_tools(std::string facet, std::string tool);
  static FacetParseError denied_and_undeferred(std::string facet, std::string tool);

  std::string display() const;
  friend bool operator==(const FacetParseError&, const FacetParseError&) = default;
};

// The first failure in the file's own order of checks ends parsing; nothing partial is
// returned and nothing is logged. `label` appears only inside messages.
std::expected<ParsedFacet, FacetParseError> parse_facet(std::string_view content, std::string_view label);

}  // namespace ow::capability_catalog
