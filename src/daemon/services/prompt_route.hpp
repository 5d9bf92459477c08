// What prompt reference resolution shares with the prompt route: its error PromptError, and the
// route's check of a prompt's references against the catalogs (plugin references, ambiguous
// unqualified names). The turn control API owns both and decides how each error is answered;
// AcceptingPromptReferenceCheck serves until it lands.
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
  // Whatever the route's own reference check refuses.
  struct InvalidReference {
    std::string message;
    friend bool operator==(const InvalidReference&, const InvalidReference&) = default;
  };
  std::variant<UnknownSkillRef, UnknownSubagentRef, UnknownModelRef, FileRefError, ImageRequiresVision, ImageTooLarge,
               ImageRefCountLimit, ImageRefAggregateLimit, SkillResolution, InvalidReference, AmbiguousSkillRef,
               AmbiguousSubagentRef>
      v;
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

class AcceptingPromptReferenceCheck final : public PromptReferenceCheck {
 public:
  std::optional<PromptError> parse_prompt_reference(std::string_view, const core::ReferenceCatalogs&) const override {
    return std::nullopt;
  }
};

}  // namespace ow::daemon::services
