// The update feed's JSON gates: a duplicate-member scan that runs before any parser sees a
// document, and the JSON Canonicalization Scheme (RFC 8785) whose bytes the signatures cover.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "updater/error.hpp"

namespace ow::updater {

// Refuses an object with two members of the same name (compared after unescaping) anywhere in
// the first value of `text`: DuplicateMember with the decoded name. Any malformed text it meets
// is Canonicalization. What follows the first value is not looked at.
std::expected<void, UpdaterError> reject_duplicate_members(std::string_view text);

// One JSON value in canonical form: members sorted by their names' UTF-16 code units, no white
// space, numbers in ECMAScript's shortest form, strings with only the required escapes.
// Integers beyond +-(2^53-1), repeated names and text after the value are Canonicalization.
std::expected<std::string, UpdaterError> canonicalize_json(std::string_view text);

// ECMAScript's Number::toString of a finite double ("1e+21", "0.000001", "1e-7", "-0" as "0").
std::string ecmascript_number(double value);

}  // namespace ow::updater
