// For whole-program tests: python3-jsonschema's verdict on a body against the JSON Schema the
// record layer writes for what the program sends as `T`.
#pragma once

#include <filesystem>
#include <string>

#include "base/record/api.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {

inline bool have_python_jsonschema() {
  return run_shell("/usr/bin/python3 -c 'import jsonschema' 2>/dev/null && echo yes").out == "yes\n";
}

// Empty when `body` is valid (the schema itself checked first), else the validator's messages;
// the files go to `dir`.
template <class T>
std::string written_schema_problems(const std::filesystem::path& dir, const std::string& body) {
  const std::string name(rl::ops_of<T>().schema_name());
  spit(dir / (name + ".schema.json"),
       rl::schema_text(rl::json_schema_document(rl::ops_of<T>(), name, rl::Contract::write)));
  spit(dir / (name + ".json"), body);
  spit(dir / "check_schema.py",
       "import json,sys,jsonschema\n"
       "s=json.load(open(sys.argv[1]))\n"
       "jsonschema.Draft202012Validator.check_schema(s)\n"
       "v=jsonschema.Draft202012Validator(s)\n"
       "[print(e.json_path, e.message) for e in v.iter_errors(json.load(open(sys.argv[2])))]\n");
  return run_shell("/usr/bin/python3 " + quoted(dir / "check_schema.py") + " " + quoted(dir / (name + ".schema.json")) +
                   " " + quoted(dir / (name + ".json")) + " 2>&1")
      .out;
}

}  // namespace ow::e2e
