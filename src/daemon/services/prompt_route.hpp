// What prompt reference resolution and pasted-image minting share with the prompt route: their
// error PromptError (each variant with the route's code and text), and the check of a prompt's
// skill and sub-agent references for unqualified names that several plugins answer to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/tool/ref_converter.hpp"

namespace ow::daemon::services {

struct PromptError {
  struct UnknownSkillRef {
    std::vector<std::string> names;
    friend bool operator==(const UnknownSkillRef&, const UnknownSkillRef&) = default;
  };
  struct UnknownSubagentRef {
    std::vector<std::string> names;
    friend bool operator==(const UnknownSubagentRef&, const UnknownSubagentRef&) = default;
  };
  struct UnknownModelRef {
    std::vector<std::string> names;
    friend bool operator==(const UnknownModelRef&, const UnknownModelRef&) = default;
  };
  struct FileRefError {
    std::string reference;
    std::string message;
    friend bool operator==(const FileRefError&, const FileRefError&) = default;
  };
  struct ImageRequiresVision {
    std::string model;
    std::string reference;   // the image named first; empty when unknown
    friend bool operator==(const ImageRequiresVision&, const ImageRequiresVision&) = default;
  };
  struct ImageTooLarge {
    std::string reference;
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
    friend bool operator==(const ImageTooLarge&, const ImageTooLarge&) = default;
  };
  struct ImageRefCountLimit {
    std::uint64_t count = 0;
    std::uint64_t limit = 0;
    friend bool operator==(const ImageRefCountLimit&, const ImageRefCountLimit&) = default;
  };
  struct ImageRefAggregateLimit {
    std::uint64_t total = 0;
    std::uint64_t limit = 0;
    friend bool operator==(const ImageRefAggregateLimit&, const ImageRefAggregateLimit&) = default;
  };
  struct SkillResolution {
    std::string message;
    friend bool operator==(const SkillResolution&, const SkillResolution&) = default;
  };
  // An unqualified name that more than one definition answers to, with their qualified names.
  struct Ambiguity {
    std::string name;
    std::vector<std::string> candidates;
    friend bool operator==(const Ambiguity&, const Ambiguity&) = default;
  };
  struct AmbiguousSkillRef {
    std::vector<Ambiguity> ambiguities;
    friend bool operator==(const AmbiguousSkillRef&, const AmbiguousSkillRef&) = default;
  };
  struct AmbiguousSubagentRef {
    std::vector<Ambiguity> ambiguities;
    friend bool operator==(const AmbiguousSubagentRef&, const AmbiguousSubagentRef&) = default;
  };
  // A pasted image of a type other than the four allowed, and one over its size limit (`index`
  // counts from 0; the text counts from 1).
  struct UnsupportedImageMediaType {
    std::string media_type;
    friend bool operator==(const UnsupportedImageMediaType&, const UnsupportedImageMediaType&) = default;
  };
  struct PastedImageTooLarge {
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
    friend bool operator==(const PastedImageTooLarge&, const PastedImageTooLarge&) = default;
  };
  std::variant<UnknownSkillRef, UnknownSubagentRef, UnknownModelRef, FileRefError, ImageRequiresVision, ImageTooLarge,
               ImageRefCountLimit, ImageRefAggregateLimit, SkillResolution, AmbiguousSkillRef, AmbiguousSubagentRef,
               UnsupportedImageMediaType, PastedImageTooLarge>
      v;
  // The route's answer: "unknown_skill_ref", "prompt references unknown skill(s): a, b", ...
  std::string_view code() const;
  std::string display() const;
  friend bool operator==(const PromptError&, const PromptError&) = default;
};

class PromptReferenceCheck {
 public:
  virtual ~PromptReferenceCheck() = default;
  // The route's error for the first reference it refuses, or nothing.
  virtual std::optional<PromptError> parse_prompt_reference(std::string_view text,
                                                            const core::ReferenceCatalogs& catalogs) const = 0;
};

// Walks the text as the reference converter does; the unqualified skill and sub-agent names
// several plugins answer to, each name once in order of first use. Ambiguous skills are reported
// before (and instead of) ambiguous sub-agents.
std::optional<PromptError> parse_prompt_reference(std::string_view text, const core::ReferenceCatalogs& catalogs);

class PluginAmbiguityReferenceCheck final : public PromptReferenceCheck {
 public:
  std::optional<PromptError> parse_prompt_reference(std::string_view text,
                                                    const core::ReferenceCatalogs& catalogs) const override {
    return services::parse_prompt_reference(text, catalogs);
  }
};

}  // namespace ow::daemon::services
