// The path texts a tool call names, read from its JSON input alone: the `path` argument, and
// the search root a glob pattern implies. Shared by permission classification and the rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace ow::core {

// The `path` member as one text when it is a string, its string elements when it is an array,
// otherwise none.
std::vector<std::string> raw_path_strings(const boost::json::value& input);

struct GlobSearchSpec {
  std::string root;
  std::string pattern;
  friend bool operator==(const GlobSearchSpec&, const GlobSearchSpec&) = default;
};

// An explicit root that is not blank is kept with the pattern. Otherwise the pattern splits at
// its first component holding `*`, `?`, `[` or `{`: the components before it are the root ("."
// when none), the rest the pattern ("src/**/*.rs" gives "src" and "**/*.rs").
GlobSearchSpec glob_search_spec(std::optional<std::string_view> root, std::string_view pattern);

}  // namespace ow::core
