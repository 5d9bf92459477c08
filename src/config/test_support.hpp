// Helpers the configuration tests share.
#pragma once

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "config/document/readers.hpp"

namespace ow::config {

// Reads one record from YAML text through the configuration's document reader; the error is
// the reader's text.
template <class T>
std::expected<T, std::string> read_yaml(std::string_view yaml) {
  auto doc = parse_yaml(yaml);
  if (!doc) return std::unexpected(doc.error().display());
  auto value = read_document<T>(*doc);
  if (!value) return std::unexpected(value.error().display());
  return std::move(*value);
}

// A file under src/config/testdata; "@PORT@" stands for a port nothing listens on.
inline std::string config_fixture(const std::string& dir, const std::string& name) {
  std::ifstream in(std::filesystem::path(OW_SOURCE_DIR) / "src/config/testdata" / dir / name);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  for (std::size_t from = 0;;) {
    const std::size_t at = s.find("@PORT@", from);
    out.append(s, from, at - from);
    if (at == std::string::npos) return out;
    out += "9";
    from = at + 6;
  }
}

inline bool have_jsonschema() { return std::system("python3 -c 'import jsonschema' >/dev/null 2>&1") == 0; }

// Exit status of python3-jsonschema validating `document` (JSON text) against `schema` (JSON
// text, draft 2020-12) in `dir`; the schema itself is checked first. Errors go to stderr.
inline int validate_with_jsonschema(const std::filesystem::path& dir, const std::string& schema,
                                    const std::string& document) {
  std::ofstream(dir / "schema.json") << schema;
  std::ofstream(dir / "doc.json") << document;
  const std::string script =
      "import json,sys,jsonschema\n"
      "s=json.load(open(sys.argv[1]))\n"
      "jsonschema.Draft202012Validator.check_schema(s)\n"
      "errs=list(jsonschema.Draft202012Validator(s).iter_errors(json.load(open(sys.argv[2]))))\n"
      "[print(e.json_path, e.message, file=sys.stderr) for e in errs]\n"
      "sys.exit(1 if errs else 0)\n";
  std::ofstream(dir / "check.py") << script;
  const std::string cmd = "python3 " + (dir / "check.py").string() + " " + (dir / "schema.json").string() + " " +
                          (dir / "doc.json").string();
  return std::system(cmd.c_str());
}

}  // namespace ow::config
