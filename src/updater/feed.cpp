#include "updater/feed.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/record/api.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "updater/canonical_json.hpp"
#include "updater/url_policy.hpp"

namespace ow::updater {

namespace {

using Kind = UpdaterError::Kind;

std::unexpected<UpdaterError> fail(Kind kind, std::string first = {}, std::string second = {}) {
  return std::unexpected(UpdaterError::make(kind, std::move(first), std::move(second)));
}

constexpr std::string_view kPrimary = "<primary>";

std::string base_without_trailing_slash(std::string_view base) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

const TrustedKey* key_named(const std::vector<TrustedKey>& keyring, std::string_view id) {
  for (const auto& k : keyring)
    if (k.key_id == id) return &k;
  return nullptr;
}

// URL policy before and after the fetch: a redirect may not leave the feed either.
std::expected<FetchedDocument, UpdaterError> fetch_checked(const TrustProfile& profile, const std::string& url,
                                                           const FetchFn& fetch) {
  OW_TRY(check_url_policy(url, profile.base_url));
  auto got = fetch(url);
  if (!got) return std::unexpected(UpdaterError::from_fetch(std::move(got.error())));
  OW_TRY(check_url_policy(got->final_url, profile.base_url));
  return std::move(*got);
}

std::expected<std::string, UpdaterError> signature_text(std::string body, std::string_view label) {
  if (!base::is_valid_utf8(body)) {
    // The offset of the first byte that breaks the encoding, as a decoder reports it.
    std::size_t valid = 0;
    while (valid < body.size()) {
      const auto [cp, len] = base::decode_utf8_at(body, valid);
      if (len == 0 || !base::is_valid_utf8(std::string_view(body).substr(valid, len))) break;
      valid += len;
    }
    return fail(Kind::SignatureVerification, std::string(label),
                fmt::format("signature is not valid UTF-8: invalid utf-8 sequence from index {}", valid));
  }
  return body;
}

// Steps shared by both documents up to the record: fetch, size, duplicate scan, canonical form.
std::expected<std::string, UpdaterError> fetch_canonical(const TrustProfile& profile, const std::string& url,
                                                         std::size_t limit, const FetchFn& fetch) {
  auto doc = OW_TRY(fetch_checked(profile, url, fetch));
  if (doc.body.size() > limit) return fail(Kind::DocumentTooLarge, std::to_string(doc.body.size()), std::to_string(limit));
  OW_TRY(reject_duplicate_members(doc.body));
  return canonicalize_json(doc.body);
}

std::expected<void, UpdaterError> check_signatures(const TrustProfile& profile, const std::string& url,
                                                   std::string_view canonical,
                                                   const std::vector<std::string>& required_keys,
                                                   const FetchFn& fetch) {
  auto primary_doc = OW_TRY(fetch_checked(profile, url + ".minisig", fetch));
  auto primary = OW_TRY(signature_text(std::move(primary_doc.body), kPrimary));
  OW_TRY(verify_primary_signature(canonical, primary, required_keys, profile.keyring));
  std::map<std::string, std::string> signatures;
  for (const auto& id : required_keys) {
    if (key_named(profile.keyring, id) == nullptr) return fail(Kind::UntrustedKeyId, id);
    auto doc = OW_TRY(fetch_checked(profile, url + ".minisig." + id, fetch));
    auto text = OW_TRY(signature_text(std::move(doc.body), id));
    signatures[id] = std::move(text);
  }
  return verify_required_signatures(canonical, required_keys, signatures, profile.keyring);
}

template <class T>
std::expected<T, UpdaterError> parse_record(std::string_view canonical) {
  auto parsed = rl::try_from_json<T>(canonical);
  if (!parsed) return fail(Kind::Deserialization, parsed.error().display());
  return std::move(*parsed);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int two_digits(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

}  // namespace

std::expected<TrustProfile, std::string> TrustProfile::from_settings(std::string base_url,
                                                                     std::string_view public_key_text) {
  TrustProfile profile{std::move(base_url), {}};
  if (public_key_text.empty()) return profile;
  auto key = OW_TRY(decode_public_key(public_key_text));
  profile.keyring.push_back(TrustedKey{key.key_id(), key});
  return profile;
}

std::expected<base::SemVer, UpdaterError> parse_release_version(std::string_view text) {
  auto v = base::parse_semver(text);
  if (!v || !v->pre_release.empty() || !v->build.empty()) return fail(Kind::InvalidVersion, std::string(text));
  return std::move(*v);
}

std::expected<void, UpdaterError> check_safe_integer(std::string_view field, std::uint64_t value) {
  if (value >= (std::uint64_t{1} << 53)) return fail(Kind::UnsafeInteger, std::string(field), std::to_string(value));
  return {};
}

std::expected<void, UpdaterError> validate_channels_index(const ChannelsIndex& index) {
  if (index.product != "ostrawind")
    return fail(Kind::SchemaValidation, fmt::format("product must be 'ostrawind', got '{}'", index.product));
  if (index.schema != 1) return fail(Kind::SchemaValidation, fmt::format("schema must be 1, got {}", index.schema));
  if (index.seq == 0) return fail(Kind::SchemaValidation, "seq must be a positive integer");
  if (index.required_keys.empty()) return fail(Kind::SchemaValidation, "required_keys must be non-empty");
  auto latest = OW_TRY(parse_release_version(index.channels.latest));
  auto stable = OW_TRY(parse_release_version(index.channels.stable));
  if (base::semver_precedence(latest, stable) < 0)
    return fail(Kind::SchemaValidation,
                fmt::format("channels.latest ({}) must be >= channels.stable ({})", latest.text, stable.text));
  return {};
}

std::expected<void, UpdaterError> validate_published_at(std::string_view s) {
  const auto bad = [&] { return fail(Kind::InvalidTimestamp, std::string(s)); };
  if (s.size() != 20) return bad();
  for (std::size_t i = 0; i < 20; ++i) {
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : i == 19 ? 'Z' : '0';
    if (want == '0' ? !is_digit(s[i]) : s[i] != want) return bad();
  }
  const int year = two_digits(s, 0) * 100 + two_digits(s, 2);
  const int month = two_digits(s, 5);
  const int day = two_digits(s, 8);
  if (month < 1 || month > 12) return bad();
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int days = month == 2 && leap ? 29 : kDays[month - 1];
  if (day < 1 || day > days) return bad();
  if (two_digits(s, 11) > 23 || two_digits(s, 14) > 59 || two_digits(s, 17) > 59) return bad();
  return {};
}

std::expected<void, UpdaterError> validate_manifest(const Manifest& manifest, std::string_view base_url,
                                                    std::string_view requested_version) {
  if (manifest.product != "ostrawind")
    return fail(Kind::SchemaValidation, fmt::format("product must be 'ostrawind', got '{}'", manifest.product));
  if (manifest.schema != 1) return fail(Kind::SchemaValidation, fmt::format("schema must be 1, got {}", manifest.schema));
  auto version = OW_TRY(parse_release_version(manifest.version));
  if (manifest.version != requested_version)
    return fail(Kind::ManifestVersionMismatch, manifest.version, std::string(requested_version));
  OW_TRY(validate_published_at(manifest.published_at));
  if (manifest.targets.size() != kTargetIds.size())
    return fail(Kind::SchemaValidation,
                fmt::format("targets must have exactly {} entries, got {}", kTargetIds.size(), manifest.targets.size()));
  for (const auto id : kTargetIds)
    if (!manifest.targets.contains(std::string(id))) return fail(Kind::UnknownTargetId, fmt::format("missing required target: {}", id));
  for (const auto& [id, entry] : manifest.targets)
    if (std::find(kTargetIds.begin(), kTargetIds.end(), id) == kTargetIds.end()) return fail(Kind::UnknownTargetId, id);
  auto base_path = OW_TRY(policy_path(base_url, "base URL"));
  std::string prefix = base_path;
  if (prefix.ends_with('/')) prefix = base_without_trailing_slash(prefix);
  for (const auto& [id, entry] : manifest.targets) {
    OW_TRY(check_url_policy(entry.url, base_url));
    const std::string expected = fmt::format("{}/{}/{}/ostrawind.zip", prefix, version.text, id);
    auto path = OW_TRY(policy_path(entry.url, "URL"));
    if (path != expected) return fail(Kind::UrlPolicy, fmt::format("path mismatch: expected '{}', got '{}'", expected, path));
    if (entry.sha256.size() != 64 || !std::all_of(entry.sha256.begin(), entry.sha256.end(), [](char c) {
          return is_digit(c) || (c >= 'a' && c <= 'f');
        }))
      return fail(Kind::SchemaValidation, fmt::format("targets.{}.sha256 must be 64-char lowercase hex", id));
    if (entry.size == 0) return fail(Kind::SchemaValidation, fmt::format("targets.{}.size must be positive", id));
  }
  return {};
}

std::expected<std::string, UpdaterError> verify_primary_signature(std::string_view canonical,
                                                                  std::string_view signature_text,
                                                                  const std::vector<std::string>& required_keys,
                                                                  const std::vector<TrustedKey>& keyring) {
  auto signature = decode_signature(signature_text);
  if (!signature) return fail(Kind::SignatureVerification, std::string(kPrimary), signature.error());
  const TrustedKey* signer = nullptr;
  for (const auto& k : keyring) {
    if (verify_signature(k.key, *signature, canonical)) {
      signer = &k;
      break;
    }
  }
  if (signer == nullptr)
    return fail(Kind::SignatureVerification, std::string(kPrimary), "no trusted key verifies the primary signature");
  if (std::find(required_keys.begin(), required_keys.end(), signer->key_id) == required_keys.end())
    return fail(Kind::UntrustedKeyId, signer->key_id);
  return signer->key_id;
}

std::expected<void, UpdaterError> verify_required_signatures(std::string_view canonical,
                                                             const std::vector<std::string>& required_keys,
                                                             const std::map<std::string, std::string>& signatures,
                                                             const std::vector<TrustedKey>& keyring) {
  for (const auto& id : required_keys) {
    const TrustedKey* key = key_named(keyring, id);
    if (key == nullptr) return fail(Kind::UntrustedKeyId, id);
    const auto text = signatures.find(id);
    if (text == signatures.end()) return fail(Kind::MissingSignature, id);
    auto signature = decode_signature(text->second);
    if (!signature) return fail(Kind::SignatureVerification, id, signature.error());
    if (auto ok = verify_signature(key->key, *signature, canonical); !ok)
      return fail(Kind::SignatureVerification, id, ok.error());
  }
  return {};
}

std::expected<ChannelsIndex, UpdaterError> fetch_and_verify_index(const TrustProfile& profile, std::uint64_t last_seen,
                                                                  const FetchFn& fetch) {
  const std::string url = fmt::format("{}/channels.json", profile.base_url);
  auto canonical = OW_TRY(fetch_canonical(profile, url, kIndexSizeLimit, fetch));
  auto index = OW_TRY(parse_record<ChannelsIndex>(canonical));
  OW_TRY(check_safe_integer("schema", index.schema));
  OW_TRY(check_safe_integer("seq", index.seq));
  OW_TRY(validate_channels_index(index));
  for (const auto& id : index.required_keys)
    if (key_named(profile.keyring, id) == nullptr) return fail(Kind::UntrustedKeyId, id);
  OW_TRY(check_signatures(profile, url, canonical, index.required_keys, fetch));
  if (index.seq < last_seen) return fail(Kind::AntiRollback, std::to_string(index.seq), std::to_string(last_seen));
  return index;
}

std::expected<Manifest, UpdaterError> fetch_and_verify_manifest(const TrustProfile& profile, std::string_view version,
                                                                const std::vector<std::string>& required_keys,
                                                                const FetchFn& fetch) {
  const std::string url = fmt::format("{}/{}/manifest.json", profile.base_url, version);
  auto canonical = OW_TRY(fetch_canonical(profile, url, kManifestSizeLimit, fetch));
  auto manifest = OW_TRY(parse_record<Manifest>(canonical));
  OW_TRY(check_safe_integer("schema", manifest.schema));
  for (const auto& [id, entry] : manifest.targets) OW_TRY(check_safe_integer(fmt::format("targets.{}.size", id), entry.size));
  OW_TRY(validate_manifest(manifest, profile.base_url, version));
  OW_TRY(check_signatures(profile, url, canonical, required_keys, fetch));
  return manifest;
}

std::expected<UpdateCandidate, UpdaterError> UpdateCandidate::from_manifest(Manifest manifest,
                                                                            std::string_view target_id) {
  if (std::find(kTargetIds.begin(), kTargetIds.end(), target_id) == kTargetIds.end())
    return fail(Kind::UnknownTargetId, std::string(target_id));
  const auto entry = manifest.targets.find(std::string(target_id));
  if (entry == manifest.targets.end()) return fail(Kind::UnknownTargetId, std::string(target_id));
  auto version = OW_TRY(parse_release_version(manifest.version));
  UpdateCandidate out{entry->second.url, entry->second.sha256, entry->second.size, {}, std::move(version)};
  out.manifest = std::move(manifest);
  return out;
}

}  // namespace ow::updater
