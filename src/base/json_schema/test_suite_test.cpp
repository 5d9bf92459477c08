// Runs the JSON-Schema-Test-Suite draft 2020-12 keyword files against the validator. Files of
// keywords we support must pass except for the cases listed in kKnownFailures; files of
// keywords we leave out are run too (nothing may crash) and only reported.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "base/json_schema/validator.hpp"
#include "base/test_peers.hpp"

namespace ow::json_schema {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

const fs::path kSuite = base::shared_testdata_dir() / "JSON-Schema-Test-Suite";

struct SuiteFile {
  const char* name;
  bool in_scope;
};

constexpr SuiteFile kFiles[] = {
    {"additionalProperties.json", true}, {"allOf.json", true},
    {"anchor.json", true},               {"anyOf.json", true},
    {"boolean_schema.json", true},       {"const.json", true},
    {"contains.json", true},             {"content.json", true},
    {"default.json", true},              {"defs.json", true},
    {"dependentRequired.json", true},    {"dependentSchemas.json", true},
    {"enum.json", true},                 {"exclusiveMaximum.json", true},
    {"exclusiveMinimum.json", true},     {"format.json", true},
    {"if-then-else.json", true},         {"infinite-loop-detection.json", true},
    {"items.json", true},                {"maxContains.json", true},
    {"maxItems.json", true},             {"maxLength.json", true},
    {"maxProperties.json", true},        {"maximum.json", true},
    {"minContains.json", true},          {"minItems.json", true},
    {"minLength.json", true},            {"minProperties.json", true},
    {"minimum.json", true},              {"multipleOf.json", true},
    {"not.json", true},                  {"oneOf.json", true},
    {"pattern.json", true},              {"patternProperties.json", true},
    {"prefixItems.json", true},          {"properties.json", true},
    {"propertyNames.json", true},        {"ref.json", true},
    {"refRemote.json", true},            {"required.json", true},
    {"type.json", true},                 {"unevaluatedItems.json", true},
    {"unevaluatedProperties.json", true}, {"uniqueItems.json", true},
    // Out of scope: dynamic scopes ($dynamicRef resolves statically here) and vocabularies
    // declared by custom meta-schemas.
    {"dynamicRef.json", false},          {"vocabulary.json", false},
    // The suite's optional files.
    {"optional/anchor.json", true},      {"optional/bignum.json", true},
    {"optional/cross-draft.json", false}, {"optional/dependencies-compatibility.json", false},
    {"optional/dynamicRef.json", false}, {"optional/ecmascript-regex.json", true},
    {"optional/float-overflow.json", true}, {"optional/format-assertion.json", false},
    {"optional/id.json", true},          {"optional/no-schema.json", true},
    {"optional/non-bmp-regex.json", true}, {"optional/refOfUnknownKeyword.json", true},
    {"optional/unknownKeyword.json", true},
};

// Cases of in-scope files that are known to fail: file, group, test, reason.
struct KnownFailure {
  const char* file;
  const char* group;
  const char* test;
  const char* reason;
};

constexpr const char* kNoMetaSchema =
    "the draft 2020-12 meta-schema is not bundled and nothing is fetched, so a $ref to it does not resolve";
constexpr const char* kDynamicScope = "$dynamicRef resolves statically; dynamic scopes are out of scope";

constexpr KnownFailure kKnownFailures[] = {
    {"defs.json", "validate definition against metaschema", "valid definition schema", kNoMetaSchema},
    {"defs.json", "validate definition against metaschema", "invalid definition schema", kNoMetaSchema},
    {"ref.json", "remote ref, containing refs itself", "remote ref valid", kNoMetaSchema},
    {"ref.json", "remote ref, containing refs itself", "remote ref invalid", kNoMetaSchema},
    {"unevaluatedItems.json", "unevaluatedItems with $dynamicRef", "with no unevaluated items", kDynamicScope},
    {"unevaluatedProperties.json", "unevaluatedProperties with $dynamicRef", "with no unevaluated properties",
     kDynamicScope},
};

// The suite's remote documents are served from its remotes/ folder, never from the network.
bool retrieve_remote(std::string_view uri, json::value& document) {
  constexpr std::string_view kRemoteBase = "http://localhost:1234/";
  if (!uri.starts_with(kRemoteBase)) return false;
  std::ifstream in(kSuite / "remotes" / fs::path(std::string(uri.substr(kRemoteBase.size()))));
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  document = json::parse(text.str());
  return true;
}

struct FileResult {
  int passed = 0;
  int failed = 0;
  std::vector<std::string> failures;  // "group / test"
  std::vector<std::string> details;   // why, where the schema did not compile
};

FileResult run_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  json::value groups = json::parse(text.str());
  CompileOptions options;
  options.retrieve = retrieve_remote;
  FileResult result;
  for (const auto& group : groups.as_array()) {
    std::string group_name(group.at("description").as_string());
    auto validator = Validator::compile(group.at("schema"), options);
    for (const auto& test : group.at("tests").as_array()) {
      std::string test_name(test.at("description").as_string());
      bool expected = test.at("valid").as_bool();
      bool ok = false;
      if (validator) {
        bool quick = validator->is_valid(test.at("data"));
        bool full = validator->validate(test.at("data")).empty();
        ok = quick == expected && full == expected;
      }
      if (ok) {
        ++result.passed;
      } else {
        ++result.failed;
        result.failures.push_back(group_name + " / " + test_name);
        result.details.push_back(validator ? "" : " (schema error: " + validator.error().display() + ")");
      }
    }
  }
  return result;
}

class DraftSuite : public ::testing::TestWithParam<SuiteFile> {};

TEST_P(DraftSuite, KeywordFile) {
  const fs::path dir = kSuite / "tests/draft2020-12";
  OW_SKIP_WITHOUT_PEER(fs::exists(dir), "JSON-Schema-Test-Suite at " << dir);
  const SuiteFile& file = GetParam();
  FileResult result = run_file(dir / file.name);
  std::cout << "[suite] " << file.name << ": " << result.passed << " passed, " << result.failed << " failed"
            << (file.in_scope ? "" : " (out of scope)") << "\n";
  std::map<std::string, std::string> known;  // case -> reason
  for (const auto& k : kKnownFailures)
    if (std::string_view(k.file) == file.name) known.emplace(std::string(k.group) + " / " + k.test, k.reason);
  for (std::size_t i = 0; i < result.failures.size(); ++i) {
    const std::string& failure = result.failures[i];
    if (file.in_scope && !known.contains(failure))
      ADD_FAILURE() << file.name << ": " << failure << result.details[i];
    else std::cout << "[suite]   known failure: " << failure << " -- "
                   << (known.contains(failure) ? known[failure] : "out of scope") << "\n";
    known.erase(failure);
  }
  // A listed case that passes now should leave the list.
  for (const auto& [stale, reason] : known)
    ADD_FAILURE() << file.name << ": listed as failing but passes: " << stale;
}

INSTANTIATE_TEST_SUITE_P(Draft2020_12, DraftSuite, ::testing::ValuesIn(kFiles),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           name = name.substr(0, name.size() - 5);
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace ow::json_schema
