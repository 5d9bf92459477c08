#include "core/state/secret_scrub.hpp"

#include <algorithm>

#include <boost/json.hpp>

namespace ow::core {
namespace {

// Where one prefix extends another, the longer one comes first.
constexpr std::string_view kTokenPrefixes[] = {
    "sk-ant-", "sk-proj-", "sk-", "Bearer ", "bearer ", "xoxb-", "xoxp-",
    "xapp-",   "ghp_",     "gho_", "github_pat_", "AKIA", "AIza",
};
constexpr std::size_t kMinTokenBody = 16;

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;   // a stray byte is copied alone
}

}  // namespace

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

CredentialInventory::CredentialInventory() = default;

AddSecretOutcome CredentialInventory::add_secret(std::string_view value) {
  if (value.empty()) return AddSecretOutcome::empty;
  if (value.size() > kMaxSecretBytes) {
    ++rejected_too_long_;
    return AddSecretOutcome::too_long;
  }
  if (secrets_.size() >= kMaxSecrets) {
    ++rejected_full_;
    return AddSecretOutcome::full;
  }
  const auto& bucket = by_first_byte_[static_cast<unsigned char>(value[0])];
  if (std::any_of(bucket.begin(), bucket.end(), [&](std::uint32_t i) { return secrets_[i] == value; }))
    return AddSecretOutcome::duplicate;
  longest_secret_len_ = std::max<std::uint64_t>(longest_secret_len_, value.size());
  by_first_byte_[static_cast<unsigned char>(value[0])].push_back(static_cast<std::uint32_t>(secrets_.size()));
  secrets_.emplace_back(value);
  return AddSecretOutcome::added;
}

std::string scrub_text(std::string_view text, const CredentialInventory& inventory) {
  if (inventory.secrets().empty() &&
      std::none_of(std::begin(kTokenPrefixes), std::end(kTokenPrefixes),
                   [&](std::string_view p) { return text.find(p) != std::string_view::npos; }))
    return std::string(text);

  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);

    std::size_t longest = 0;
    for (std::uint32_t i : inventory.starting_with(static_cast<unsigned char>(rest[0]))) {
      const std::string& s = inventory.secrets()[i];
      if (s.size() > longest && rest.starts_with(s)) longest = s.size();
    }
    if (longest > 0) {
      out += kRedactionMarker;
      pos += longest;
      continue;
    }

    const auto prefix = std::find_if(std::begin(kTokenPrefixes), std::end(kTokenPrefixes),
                                     [&](std::string_view p) { return rest.starts_with(p); });
    if (prefix != std::end(kTokenPrefixes)) {
      std::size_t run = prefix->size();
      while (run < rest.size() && is_token_char(rest[run])) ++run;
      if (run - prefix->size() >= kMinTokenBody) {
        out += *prefix;
        out += kRedactionMarker;
        pos += run;
        continue;
      }
    }

    const std::size_t n = std::min(utf8_length(static_cast<unsigned char>(rest[0])), rest.size());
    out.append(rest.substr(0, n));
    pos += n;
  }
  return out;
}

boost::json::value scrub_json_value(const boost::json::value& value, const CredentialInventory& inventory) {
  namespace json = boost::json;
  switch (value.kind()) {
    case json::kind::string: {
      const auto& s = value.get_string();
      return json::value(scrub_text(std::string_view(s.data(), s.size()), inventory));
    }
    case json::kind::array: {
      json::array out;
      out.reserve(value.get_array().size());
      for (const auto& e : value.get_array()) out.push_back(scrub_json_value(e, inventory));
      return out;
    }
    case json::kind::object: {
      json::object out;
      out.reserve(value.get_object().size());
      // Member names are scrubbed too: a secret used as a name would otherwise leave in the clear.
      for (const auto& m : value.get_object()) {
        const std::string_view key(m.key().data(), m.key().size());
        out.insert_or_assign(scrub_text(key, inventory), scrub_json_value(m.value(), inventory));
      }
      return out;
    }
    default:
      return value;
  }
}

}  // namespace ow::core
