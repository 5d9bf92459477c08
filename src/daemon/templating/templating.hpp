// Rendering of prompt templates (Jinja syntax) against a TemplateContext: the one engine
// environment of the process with its eleven global functions and compiled-template cache,
// the render pipeline with its 1 MiB limits, TemplateError, and the YAML front matter that
// definition files carry at their top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/document/document_value.hpp"
#include "daemon/templating/template_context.hpp"

namespace ow::daemon::templating {

inline constexpr std::size_t kTemplateMaxBytes = 1048576;
inline constexpr std::size_t kTranscludeMaxDepth = 8;

struct TemplateError {
  struct RenderWithLine {
    std::string message;
    std::uint32_t line = 0;
    friend bool operator==(const RenderWithLine&, const RenderWithLine&) = default;
  };
  struct Render {
    std::string message;
    friend bool operator==(const Render&, const Render&) = default;
  };
  struct FrontMatter {
    std::string message;
    friend bool operator==(const FrontMatter&, const FrontMatter&) = default;
  };
  struct UnsupportedTranscludeSource {
    std::string target;
    friend bool operator==(const UnsupportedTranscludeSource&, const UnsupportedTranscludeSource&) = default;
  };
  struct UnknownTranscludeSource {
    std::string target;
    friend bool operator==(const UnknownTranscludeSource&, const UnknownTranscludeSource&) = default;
  };
  struct TranscludeCycle {
    std::string chain;
    friend bool operator==(const TranscludeCycle&, const TranscludeCycle&) = default;
  };
  struct TranscludeDepthExceeded {
    std::string target;
    friend bool operator==(const TranscludeDepthExceeded&, const TranscludeDepthExceeded&) = default;
  };
  struct TranscludeFileUnreadable {
    std::string target;
    std::string error;
    friend bool operator==(const TranscludeFileUnreadable&, const TranscludeFileUnreadable&) = default;
  };
  struct TranscludeTargetInvalid {
    std::string target;
    std::string reason;
    friend bool operator==(const TranscludeTargetInvalid&, const TranscludeTargetInvalid&) = default;
  };
  struct ExpandedTooLarge {
    std::size_t limit = kTemplateMaxBytes;
    friend bool operator==(const ExpandedTooLarge&, const ExpandedTooLarge&) = default;
  };
  struct PluginTransclude {
    std::string target;
    std::string error;
    friend bool operator==(const PluginTransclude&, const PluginTransclude&) = default;
  };
  std::variant<RenderWithLine, Render, FrontMatter, UnsupportedTranscludeSource, UnknownTranscludeSource,
               TranscludeCycle, TranscludeDepthExceeded, TranscludeFileUnreadable, TranscludeTargetInvalid,
               ExpandedTooLarge, PluginTransclude>
      v;
  std::string display() const;
  friend bool operator==(const TemplateError&, const TemplateError&) = default;
};

// Renders without a resource reader, so `transclude` fails with UnsupportedTranscludeSource.
// Runs on the calling thread; callers on the async runtime move it to the blocking pool.
std::expected<std::string, TemplateError> render_template(std::string_view source, const TemplateContext& context);

// Renders a further source against the context of the render in progress on this thread,
// under the same limits. Used by transclusion.
std::expected<std::string, TemplateError> render_with_current_context(std::string_view source);

// Templates compiled by the process-wide environment so far (one per distinct source).
std::uint64_t compiled_template_count();

// "t" and 16 lowercase hex digits of SipHash-1-3 (zero keys) over the source and one 0xFF.
std::string template_name_for_source(std::string_view source);

// ---- front matter ----

struct FrontMatterParse {
  std::optional<config::DocumentValue> front_matter;
  std::string body;
};

// A bad YAML block counts as no front matter; the body is then the whole text.
FrontMatterParse parse_front_matter(std::string_view text);

struct FrontMatterStrict {
  struct Absent {};
  struct Present {
    config::DocumentValue value;
    std::string body;
    std::string yaml;   // the front matter's text, which the value's positions point into
  };
  struct Invalid {
    std::string message;
  };
  std::variant<Absent, Present, Invalid> v;
};
FrontMatterStrict parse_front_matter_strict(std::string_view text);

// Warns about each top-level key not in `known_keys`. The configuration's YAML reader reads
// every key as text, so the "front matter keys must be strings" failure cannot arise here.
std::expected<void, std::string> warn_unknown_front_matter_keys(const config::DocumentValue& mapping,
                                                                const std::vector<std::string_view>& known_keys,
                                                                std::string_view file, std::string_view definition_kind);
// The same over a strictly read mapping, whose text tells a `1:` or `true:` key from a string:
// keys are taken in order, and the first that is not a string stops the check with
// kFrontMatterKeysMustBeStrings (the keys before it have been warned about).
inline constexpr std::string_view kFrontMatterKeysMustBeStrings = "front matter keys must be strings";
std::expected<void, std::string> warn_unknown_front_matter_keys(const FrontMatterStrict::Present& front_matter,
                                                                const std::vector<std::string_view>& known_keys,
                                                                std::string_view file, std::string_view definition_kind);

struct OstrawindFrontMatter {
  struct Absent {};
  struct Enabled {};
  struct Mapping {
    const config::DocumentValue* value = nullptr;
  };
  struct Invalid {
    std::string message;
  };
  std::variant<Absent, Enabled, Mapping, Invalid> v;
};
OstrawindFrontMatter classify_ostrawind_front_matter(const std::optional<config::DocumentValue>& front_matter);
OstrawindFrontMatter classify_ostrawind_in_mapping(const config::DocumentValue& mapping);

}  // namespace ow::daemon::templating
