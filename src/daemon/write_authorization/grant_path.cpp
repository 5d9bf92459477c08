#include "daemon/write_authorization/grant_path.hpp"

#include <array>
#include <optional>
#include <vector>

#include "core/path/path_expansion.hpp"
#include "core/tool/char_glob.hpp"
#include "daemon/permissions/permission_evaluator.hpp"

namespace ow::daemon::write_authorization {

namespace {

constexpr std::array<std::string_view, 9> kSensitiveNames = {
    ".env*", "*.pem", "*.key", "id_*", "credentials*", "*.kdbx", "*.p12", ".git-credentials", "*.ovpn"};

constexpr std::array<std::string_view, 29> kSensitiveHomeDirs = {
    ".ssh",   ".gnupg",  ".aws",          ".kube",        ".docker", ".password-store", ".azure", ".terraform.d",
    ".pulumi", ".oci",   ".ibmcloud",     ".aliyun",      ".cf",     ".minikube",       ".subversion",
    ".postgresql", ".gem", ".bundle",     ".composer",    ".nuget",  ".config",         ".local/share",
    ".local/state", ".cache", ".mozilla", ".thunderbird", ".cargo",  ".m2",             ".gradle"};

const std::vector<core::CharGlobMatcher>& sensitive_name_globs() {
  static const std::vector<core::CharGlobMatcher> globs = [] {
    std::vector<core::CharGlobMatcher> out;
    for (auto p : kSensitiveNames)
      if (auto m = core::CharGlobMatcher::make(p, true)) out.push_back(std::move(*m));
    return out;
  }();
  return globs;
}

bool at_or_inside(std::string_view path, std::string_view dir) {
  if (dir.empty()) return false;
  if (path == dir) return true;
  std::string prefix(dir);
  if (!prefix.ends_with('/')) prefix += '/';
  return path.starts_with(prefix);
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// `home` is empty when unknown.
bool sensitive_location(std::string_view check, const std::string& home, const config::Environment& env) {
  if (!check.starts_with('/') || home.empty()) return false;
  for (std::string_view tmp : {"/tmp", "/private/tmp", "/var/tmp", "/private/var/tmp"})
    if (at_or_inside(check, tmp)) return false;
  if (auto tmpdir = env.var("TMPDIR"); tmpdir && !tmpdir->empty() && at_or_inside(check, *tmpdir)) return false;
  if (check == home) return true;
  if (!at_or_inside(check, home)) return true;
  const std::string_view rel = check.substr(home.size() + (home.ends_with('/') ? 0 : 1));
  if (rel.find('/') == std::string_view::npos) return true;
  for (auto dir : kSensitiveHomeDirs)
    if (at_or_inside(rel, dir)) return true;
  return rel == "Library" || (rel.starts_with("Library/") && !rel.starts_with("Library/Developer"));
}

}  // namespace

std::string sensitive_path_globs(std::string_view path, const config::Environment& env) {
  // An unset or empty HOME is unknown.
  const std::string home = env.var("HOME").value_or(std::string());
  const std::optional<std::string_view> home_view =
      home.empty() ? std::nullopt : std::optional<std::string_view>(home);
  const std::string canonical = core::canonical_lexical_path(core::expand_home_prefix_with(path, home_view));

  std::string display = canonical;
  if (path.starts_with('~') && !home.empty()) {
    if (canonical == home)
      display = "~";
    else if (canonical.starts_with(home + "/"))
      display = "~/" + canonical.substr(home.size() + 1);
  }

  const std::string check = core::expand_home_prefix_with(canonical, home_view);
  bool narrow = false;
  for (const auto& glob : sensitive_name_globs()) narrow = narrow || glob.is_match(file_name(check));
  narrow = narrow || sensitive_location(check, home, env);
  if (narrow) return permissions::escape_glob_literal(display);

  const auto slash = display.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string parent = display.substr(0, slash);
    return permissions::escape_glob_literal(parent) + "{,/**}";
  }
  return permissions::escape_glob_literal(display) + "{,/**}";
}

}  // namespace ow::daemon::write_authorization
