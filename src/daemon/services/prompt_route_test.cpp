#include "daemon/services/prompt_route.hpp"

#include <gtest/gtest.h>

namespace ow::daemon::services {
namespace {

core::PluginNameV1 plugin(std::string_view name) { return *core::PluginNameV1::make(name); }

// Two plugins that both ship a "review" and a "lint" skill and a "scout" sub-agent; "solo" is a
// skill of one of them, "plain" a project skill.
core::ReferenceCatalogs two_plugins() {
  return core::ReferenceCatalogs({"notes.md"}, {"a:review", "b:review", "a:lint", "b:lint", "a:solo", "plain"},
                                 {"a:scout", "b:scout"}, {"tiny"}, {plugin("a"), plugin("b")});
}

TEST(ParsePromptReference, ReportsEachAmbiguousNameOnceWithItsCandidates) {
  struct Row {
    std::string text;
    std::optional<std::string> message;
  };
  const Row rows[] = {
      {"@skill:review please", "prompt references ambiguous unqualified skill(s): review (a:review, b:review)"},
      {"@s:review then @skill:review again", "prompt references ambiguous unqualified skill(s): review (a:review, b:review)"},
      {"@skill:lint @skill:review",
       "prompt references ambiguous unqualified skill(s): lint (a:lint, b:lint); review (a:review, b:review)"},
      // Skills win; the sub-agent is not reported beside them.
      {"@subagent:scout @skill:review", "prompt references ambiguous unqualified skill(s): review (a:review, b:review)"},
      {"@a:scout go", "prompt references ambiguous unqualified subagent(s): scout (a:scout, b:scout)"},
      // Qualified, single-candidate, project and unknown names are not ambiguous.
      {"@skill:a:review @skill:solo @skill:plain @skill:nope", std::nullopt},
      // A file reference is stepped over whole; models are not checked here.
      {"@notes.md @m:tiny @mg:fast", std::nullopt},
      {"mail me at x@skill:review", "prompt references ambiguous unqualified skill(s): review (a:review, b:review)"},
      {"", std::nullopt},
  };
  const core::ReferenceCatalogs catalogs = two_plugins();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const std::optional<PromptError> error = parse_prompt_reference(row.text, catalogs);
    ASSERT_EQ(error.has_value(), row.message.has_value());
    if (error) {
      EXPECT_EQ(error->display(), *row.message);
    }
  }
}

TEST(PromptErrorText, EachVariantHasTheRouteCodeAndText) {
  struct Row {
    PromptError error;
    std::string code;
    std::string message;
  };
  using E = PromptError;
  const Row rows[] = {
      {E{E::UnknownSkillRef{{"a", "b"}}}, "unknown_skill_ref", "prompt references unknown skill(s): a, b"},
      {E{E::UnknownSubagentRef{{"x"}}}, "unknown_subagent_ref", "prompt references unknown subagent(s): x"},
      {E{E::UnknownModelRef{{"m", "n"}}}, "unknown_model_ref", "prompt references unknown model(s): m, n"},
      {E{E::SkillResolution{"skill 's' failed to render: boom"}}, "skill_render_error", "skill 's' failed to render: boom"},
      {E{E::FileRefError{"src/x", "not found"}}, "file_ref_error", "file reference 'src/x' could not be resolved: not found"},
      {E{E::ImageRequiresVision{"tiny", "pasted-image-1.png"}}, "image_requires_vision",
       "image reference '@pasted-image-1.png' requires a vision-capable model; active model 'tiny' does not support "
       "vision"},
      {E{E::ImageTooLarge{"a.png", 6, 5}}, "image_ref_too_large", "image reference '@a.png' is 6 bytes, exceeding the 5-byte limit"},
      {E{E::ImageRefCountLimit{21, 20}}, "too_many_image_refs",
       "prompt contains 21 image references, exceeding the 20-image limit"},
      {E{E::ImageRefAggregateLimit{25, 20}}, "image_ref_aggregate_limit",
       "total image reference size is 25 bytes, exceeding the 20-byte aggregate limit"},
      {E{E::UnsupportedImageMediaType{"image/PNG"}}, "unsupported_image_media_type",
       "unsupported pasted image media type 'image/PNG'"},
      {E{E::PastedImageTooLarge{0, 5000001, 5000000}}, "image_too_large",
       "pasted image 1 is 5000001 bytes, exceeding the 5000000-byte limit"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(row.error.code(), row.code);
    EXPECT_EQ(row.error.display(), row.message);
  }
}

}  // namespace
}  // namespace ow::daemon::services
