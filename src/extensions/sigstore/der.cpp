#include "extensions/sigstore/der.hpp"

#include <chrono>

namespace ow::extensions::sigstore {

namespace der {

std::optional<Tlv> read(Bytes input, Bytes* rest) {
  if (input.size() < 2) return std::nullopt;
  const std::uint8_t tag = input[0];
  // Multi-byte tags (low five bits all set) are never needed here.
  if ((tag & 0x1F) == 0x1F) return std::nullopt;
  std::size_t at = 1;
  std::uint64_t length = input[at++];
  if (length & 0x80) {
    const std::size_t count = length & 0x7F;
    // 0x80 is the indefinite form, which DER forbids.
    if (count == 0 || count > 8 || input.size() - at < count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | input[at++];
  }
  if (length > input.size() - at) return std::nullopt;
  Tlv tlv{tag, input.subspan(at, static_cast<std::size_t>(length)), input.first(at + static_cast<std::size_t>(length))};
  if (rest) *rest = input.subspan(at + static_cast<std::size_t>(length));
  return tlv;
}

std::optional<Tlv> read_only(Bytes input) {
  Bytes rest;
  auto tlv = read(input, &rest);
  if (!tlv || !rest.empty()) return std::nullopt;
  return tlv;
}

std::optional<std::vector<Tlv>> read_children(Bytes content) {
  std::vector<Tlv> children;
  while (!content.empty()) {
    auto child = read(content, &content);
    if (!child) return std::nullopt;
    children.push_back(*child);
  }
  return children;
}

std::optional<std::string> oid_text(Bytes content) {
  if (content.empty()) return std::nullopt;
  std::string text;
  std::uint64_t arc = 0;
  bool first = true;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (arc > (UINT64_MAX >> 7)) return std::nullopt;
    arc = (arc << 7) | (content[i] & 0x7F);
    if (content[i] & 0x80) {
      if (i + 1 == content.size()) return std::nullopt;  // an arc cut short
      continue;
    }
    if (first) {
      // The first subidentifier holds the first two arcs.
      if (arc < 40) text = "0." + std::to_string(arc);
      else if (arc < 80) text = "1." + std::to_string(arc - 40);
      else text = "2." + std::to_string(arc - 80);
      first = false;
    } else {
      text += '.' + std::to_string(arc);
    }
    arc = 0;
  }
  return text;
}

namespace {

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> time_value(const Tlv& value) {
  const std::string_view text = as_text(value.content);
  std::size_t at = 0;
  std::optional<int> year;
  if (value.tag == kUtcTime && text.size() == 13) {
    year = digits(text, 0, 2);
    if (year) *year += *year < 50 ? 2000 : 1900;  // RFC 5280's window
    at = 2;
  } else if (value.tag == kGeneralizedTime && text.size() >= 15) {
    // A fraction of a second may follow the seconds (timestamp responses carry one).
    if (text.size() > 15) {
      if (text[14] != '.' || text.size() < 17) return std::nullopt;
      for (std::size_t i = 15; i + 1 < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    year = digits(text, 0, 4);
    at = 4;
  } else {
    return std::nullopt;
  }
  const auto month = digits(text, at, 2), day = digits(text, at + 2, 2), hour = digits(text, at + 4, 2),
             minute = digits(text, at + 6, 2), second = digits(text, at + 8, 2);
  if (!year || !month || !day || !hour || !minute || !second || text.back() != 'Z') return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::vector<std::uint8_t> encode(std::uint8_t tag, Bytes content) {
  std::vector<std::uint8_t> out{tag};
  const std::uint64_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    std::uint8_t length[8];
    int count = 0;
    for (std::uint64_t rest = n; rest != 0; rest >>= 8) length[count++] = static_cast<std::uint8_t>(rest & 0xFF);
    out.push_back(static_cast<std::uint8_t>(0x80 | count));
    while (count > 0) out.push_back(length[--count]);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

}  // namespace der

namespace {

std::optional<std::vector<CertificateExtension>> read_extensions(Bytes wrapper_content) {
  auto list = der::read_only(wrapper_content);
  if (!list || list->tag != der::kSequence) return std::nullopt;
  auto items = der::read_children(list->content);
  if (!items) return std::nullopt;
  std::vector<CertificateExtension> extensions;
  for (const der::Tlv& item : *items) {
    if (item.tag != der::kSequence) return std::nullopt;
    auto parts = der::read_children(item.content);
    if (!parts || parts->size() < 2 || parts->size() > 3 || parts->front().tag != der::kOid) return std::nullopt;
    auto oid = der::oid_text(parts->front().content);
    if (!oid) return std::nullopt;
    CertificateExtension extension{std::move(*oid), false, {}, item.whole};
    if (parts->size() == 3) {
      const der::Tlv& critical = (*parts)[1];
      if (critical.tag != der::kBoolean || critical.content.size() != 1) return std::nullopt;
      extension.critical = critical.content[0] != 0;
    }
    if (parts->back().tag != der::kOctetString) return std::nullopt;
    extension.value = parts->back().content;
    extensions.push_back(std::move(extension));
  }
  return extensions;
}

}  // namespace

const CertificateExtension* CertificateView::extension(std::string_view oid) const {
  for (const CertificateExtension& e : extensions)
    if (e.oid == oid) return &e;
  return nullptr;
}

bool CertificateView::is_ca() const {
  const CertificateExtension* constraints = extension("2.5.29.19");
  if (!constraints) return false;
  auto sequence = der::read_only(constraints->value);
  if (!sequence || sequence->tag != der::kSequence) return false;
  auto items = der::read_children(sequence->content);
  if (!items || items->empty()) return false;
  const der::Tlv& flag = items->front();
  return flag.tag == der::kBoolean && !flag.content.empty() && flag.content[0] == 0xFF;
}

std::optional<CertificateView> parse_certificate(Bytes bytes) {
  auto outer = der::read_only(bytes);
  if (!outer || outer->tag != der::kSequence) return std::nullopt;
  auto parts = der::read_children(outer->content);
  if (!parts || parts->size() != 3) return std::nullopt;
  const der::Tlv& tbs = (*parts)[0];
  const der::Tlv& algorithm = (*parts)[1];
  const der::Tlv& signature = (*parts)[2];
  if (tbs.tag != der::kSequence || algorithm.tag != der::kSequence || signature.tag != der::kBitString ||
      signature.content.empty())
    return std::nullopt;
  auto algorithm_parts = der::read_children(algorithm.content);
  if (!algorithm_parts || algorithm_parts->empty() || algorithm_parts->front().tag != der::kOid) return std::nullopt;
  auto algorithm_oid = der::oid_text(algorithm_parts->front().content);
  if (!algorithm_oid) return std::nullopt;

  CertificateView cert;
  cert.der = outer->whole;
  cert.tbs = tbs.whole;
  cert.signature_algorithm = std::move(*algorithm_oid);
  cert.signature = signature.content.subspan(1);

  auto fields = der::read_children(tbs.content);
  if (!fields) return std::nullopt;
  // The TBS SEQUENCEs in order: signature algorithm, issuer, validity, subject, key.
  int sequence_index = 0;
  for (const der::Tlv& field : *fields) {
    if (field.tag == der::kContext3) {
      auto extensions = read_extensions(field.content);
      if (!extensions) return std::nullopt;
      cert.extensions = std::move(*extensions);
      continue;
    }
    if (field.tag != der::kSequence) continue;
    switch (sequence_index++) {
      case 1: cert.issuer = field.whole; break;
      case 2: {
        auto times = der::read_children(field.content);
        if (!times || times->size() != 2) return std::nullopt;
        cert.not_before = der::time_value((*times)[0]);
        cert.not_after = der::time_value((*times)[1]);
        if (!cert.not_before || !cert.not_after) return std::nullopt;
        break;
      }
      case 3: cert.subject = field.whole; break;
      case 4: cert.public_key_info = field.whole; break;
      default: break;
    }
  }
  if (cert.issuer.empty() || cert.subject.empty() || cert.public_key_info.empty() || !cert.not_before) return std::nullopt;
  return cert;
}

std::optional<std::vector<std::uint8_t>> tbs_without_extension(const CertificateView& cert, std::string_view oid) {
  auto tbs = der::read_only(cert.tbs);
  if (!tbs) return std::nullopt;
  auto fields = der::read_children(tbs->content);
  if (!fields) return std::nullopt;
  std::vector<std::uint8_t> content;
  bool removed = false;
  for (const der::Tlv& field : *fields) {
    if (field.tag != der::kContext3) {
      content.insert(content.end(), field.whole.begin(), field.whole.end());
      continue;
    }
    auto list = der::read_only(field.content);
    if (!list) return std::nullopt;
    auto items = der::read_children(list->content);
    if (!items) return std::nullopt;
    std::vector<std::uint8_t> kept;
    for (const der::Tlv& item : *items) {
      auto parts = der::read_children(item.content);
      std::optional<std::string> item_oid;
      if (parts && !parts->empty()) item_oid = der::oid_text(parts->front().content);
      if (item_oid && *item_oid == oid && !removed) {
        removed = true;
        continue;
      }
      kept.insert(kept.end(), item.whole.begin(), item.whole.end());
    }
    // A certificate left without extensions has no extensions field at all.
    if (kept.empty()) continue;
    const auto sequence = der::encode(der::kSequence, kept);
    const auto wrapper = der::encode(der::kContext3, sequence);
    content.insert(content.end(), wrapper.begin(), wrapper.end());
  }
  if (!removed) return std::nullopt;
  return der::encode(der::kSequence, content);
}

std::optional<std::string> public_key_algorithm(Bytes spki) {
  auto outer = der::read_only(spki);
  if (!outer || outer->tag != der::kSequence) return std::nullopt;
  auto parts = der::read_children(outer->content);
  if (!parts || parts->size() != 2 || (*parts)[0].tag != der::kSequence || (*parts)[1].tag != der::kBitString)
    return std::nullopt;
  auto algorithm = der::read_children((*parts)[0].content);
  if (!algorithm || algorithm->empty() || algorithm->front().tag != der::kOid) return std::nullopt;
  return der::oid_text(algorithm->front().content);
}

}  // namespace ow::extensions::sigstore
