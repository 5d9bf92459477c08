#include "httpc/trust_store.hpp"

#include "httpc/client.hpp"
#include "httpc/fake_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <fstream>

namespace ow::httpc {
namespace {

std::string pem_to_der(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

boost::asio::awaitable<int> status_of(Client client, std::string url) {
  Request r;
  r.url = std::move(url);
  auto response = co_await client.send(std::move(r));
  co_return response ? response->status : -1;
}

TEST(TrustStore, SystemFilesPlusExtraRootsVerifyTheServer) {
  ::unsetenv("SSL_CERT_FILE");
  auto tls = testing::TlsMaterial::generate();
  auto other = testing::TlsMaterial::generate();
  auto system = ::testing::TempDir() + "system-bundle.pem";
  std::ofstream(system) << other.ca_pem << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";

  auto bundle = build_trust_bundle({pem_to_der(tls.ca_pem), "garbage"}, system);
  EXPECT_EQ(bundle.native_ignored, 1u);
  EXPECT_TRUE(bundle.native_load_errors.empty());
  EXPECT_EQ(bundle.extra_errors.size(), 1u);

  testing::FakeServer server([](const testing::Recorded&) {
    return testing::Script{{{testing::head(200, "OK", {"Content-Length: 0"})}}};
  }, &tls);
  boost::asio::io_context io;
  auto trusted = boost::asio::co_spawn(io, status_of(Client({.trust_pem = bundle.pem}), server.url("/")), boost::asio::use_future);
  auto only_system = build_trust_bundle({}, system);
  auto untrusted = boost::asio::co_spawn(io, status_of(Client({.trust_pem = only_system.pem}), server.url("/")), boost::asio::use_future);
  io.run();
  EXPECT_EQ(trusted.get(), 200);
  EXPECT_EQ(untrusted.get(), -1);
}

TEST(TrustStore, SslCertFileIsAddedAndMissingFilesReported) {
  auto tls = testing::TlsMaterial::generate();
  auto extra_file = ::testing::TempDir() + "ssl-cert-file.pem";
  std::ofstream(extra_file) << tls.ca_pem;
  ::setenv("SSL_CERT_FILE", extra_file.c_str(), 1);
  auto bundle = build_trust_bundle({}, "/nonexistent/bundle.pem");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_EQ(bundle.native_load_errors.size(), 1u);
  EXPECT_EQ(bundle.native_load_errors[0], "/nonexistent/bundle.pem: No such file or directory");
  EXPECT_EQ(bundle.pem, tls.ca_pem);
}

}  // namespace
}  // namespace ow::httpc
