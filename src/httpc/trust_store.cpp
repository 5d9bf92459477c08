#include "httpc/trust_store.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ow::httpc {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

bool read_file(const std::string& path, std::string& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Appends every certificate block of `text` that parses; counts the rest.
void add_pem_blocks(std::string_view text, TrustBundle& bundle) {
  std::size_t at = 0;
  for (;;) {
    auto begin = text.find(kBegin, at);
    if (begin == std::string_view::npos) return;
    auto end = text.find(kEnd, begin);
    if (end == std::string_view::npos) {
      ++bundle.native_ignored;
      return;
    }
    std::string block(text.substr(begin, end + kEnd.size() - begin));
    block += '\n';
    BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert) {
      bundle.pem += block;
      X509_free(cert);
    } else {
      ERR_clear_error();
      ++bundle.native_ignored;
    }
    at = end + kEnd.size();
  }
}

}  // namespace

TrustBundle build_trust_bundle(const std::vector<std::string>& extra_der, std::string_view system_bundle) {
  TrustBundle bundle;
  std::vector<std::string> files{std::string(system_bundle)};
  if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env && files.front() != env) files.emplace_back(env);
  for (const auto& path : files) {
    std::string text, error;
    if (!read_file(path, text, error)) {
      bundle.native_load_errors.push_back(error);
      continue;
    }
    add_pem_blocks(text, bundle);
  }
  for (const auto& der : extra_der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) {
      bundle.extra_errors.push_back(openssl_error());
      continue;
    }
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    bundle.pem.append(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    X509_free(cert);
  }
  return bundle;
}

}  // namespace ow::httpc
