// For tests only: a signed update feed made at test time. Keys come from `minisign -G -W`
// (no password), documents are signed by `minisign -S` over their canonical bytes, and the
// files are kept as a map from URL path to body, for a fetch function or a FakeServer to serve.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/test_temp_dir.hpp"
#include "updater/canonical_json.hpp"

namespace ow::updater::testing {

inline bool have_minisign() { return std::system("minisign -v >/dev/null 2>&1") == 0; }

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_all_to(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// One minisign key pair in a directory of its own.
class MinisignKey {
 public:
  explicit MinisignKey(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    const std::string cmd = fmt::format("minisign -G -W -f -p '{}' -s '{}' >/dev/null 2>&1", (dir_ / "key.pub").string(),
                                        (dir_ / "key.sec").string());
    ok_ = std::system(cmd.c_str()) == 0;
    public_text_ = read_all(dir_ / "key.pub");
    // minisign prints the key ID without leading zeros; the feed names it with all 16 digits.
    const std::string comment = public_text_.substr(0, public_text_.find('\n'));
    id_ = comment.substr(comment.find_last_of(' ') + 1);
    if (id_.size() < 16) id_.insert(0, 16 - id_.size(), '0');
  }
  bool ok() const { return ok_; }
  // The two-line public key, as minisign writes it (with its final line end).
  const std::string& public_text() const { return public_text_; }
  const std::string& id() const { return id_; }
  // A minisign signature of `data`; `legacy` makes the kind that signs the data itself.
  std::string sign(std::string_view data, bool legacy = false) const {
    const auto message = dir_ / "message";
    const auto signature = dir_ / "message.minisig";
    write_all_to(message, data);
    std::filesystem::remove(signature);
    const std::string cmd = fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t 'test release' >/dev/null 2>&1",
                                        legacy ? "-l" : "", (dir_ / "key.sec").string(), message.string(),
                                        signature.string());
    if (std::system(cmd.c_str()) != 0) return {};
    return read_all(signature);
  }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
  std::string public_text_;
  std::string id_;
};

inline std::string index_json(std::uint64_t seq, const std::vector<std::string>& required_keys,
                              std::string_view latest, std::string_view stable) {
  std::string keys;
  for (const auto& k : required_keys) keys += (keys.empty() ? "\"" : ",\"") + k + "\"";
  return fmt::format(
      "{{\n  \"schema\": 1,\n  \"product\": \"ostrawind\",\n  \"seq\": {},\n  \"required_keys\": [{}],\n"
      "  \"channels\": {{\"latest\": \"{}\", \"stable\": \"{}\"}}\n}}\n",
      seq, keys, latest, stable);
}

inline std::string targets_json(std::string_view base, std::string_view version, std::string_view sha256,
                                std::uint64_t size,
                                const std::vector<std::string>& ids = {"linux-amd64", "linux-arm64", "macos-amd64",
                                                                       "macos-arm64"}) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ",\n";
    out += fmt::format("    \"{}\": {{\"url\": \"{}/{}/{}/ostrawind.zip\", \"sha256\": \"{}\", \"size\": {}}}", id, base,
                       version, id, sha256, size);
  }
  return out;
}

inline std::string manifest_json(std::string_view version, std::string_view targets,
                                 std::string_view published_at = "2026-12-30T12:00:00Z") {
  return fmt::format(
      "{{\n  \"schema\": 1,\n  \"product\": \"ostrawind\",\n  \"version\": \"{}\",\n  \"published_at\": \"{}\",\n"
      "  \"targets\": {{\n{}\n  }}\n}}\n",
      version, published_at, targets);
}

// The files of a feed: path below the base URL -> body.
struct FeedFiles {
  std::map<std::string, std::string> files;

  // `doc` at `path`, with the primary signature by `primary` and one per key in `per_key`.
  void put_signed(const std::string& path, const std::string& doc, const MinisignKey& primary,
                  const std::vector<const MinisignKey*>& per_key, bool legacy = false) {
    files[path] = doc;
    const std::string canonical = canonicalize_json(doc).value_or(doc);
    files[path + ".minisig"] = primary.sign(canonical, legacy);
    for (const auto* k : per_key) files[path + ".minisig." + k->id()] = k->sign(canonical, legacy);
  }
};

}  // namespace ow::updater::testing
