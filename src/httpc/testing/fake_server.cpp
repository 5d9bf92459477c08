#include "httpc/fake_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ow::httpc::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string Recorded::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  return {};
}

std::string head(int status, std::string_view reason, std::vector<std::string> headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  return out + "\r\n";
}

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* issuer_cert = issuer ? issuer : cert;
  if (ca) {
    add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert, issuer_cert, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, issuer_cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    add_ext(cert, issuer_cert, NID_authority_key_identifier, "keyid");
  }
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

}  // namespace

TlsMaterial TlsMaterial::generate() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  X509* ca = make_cert(ca_key, "Ostrawind Test CA", nullptr, ca_key, 1, true);
  X509* server = make_cert(server_key, "127.0.0.1", ca, ca_key, 2, false);
  TlsMaterial m{to_pem(ca), to_pem(server), key_pem(server_key)};
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
  return m;
}

struct FakeServer::Impl {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  mutable std::mutex mutex;
  std::vector<Recorded> recorded;
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::vector<std::thread> threads;
  std::thread accept_thread;
  std::atomic<int> connections{0};
  std::atomic<int> hangups{0};
  std::atomic<bool> stopping{false};

  // True when the last script asked for an abortive close.
  template <class Stream>
  bool serve(Stream& stream) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u << 20);
      boost::system::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec) return false;
      auto& req = parser.get();
      Recorded r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      {
        std::lock_guard lock(mutex);
        recorded.push_back(r);
      }
      Script script = handler(r);
      for (const auto& step : script.steps) {
        if (step.delay_before.count() > 0) std::this_thread::sleep_for(step.delay_before);
        asio::write(stream, asio::buffer(step.bytes), ec);
        if (ec) return false;
      }
      if (script.abort) return true;
      if (script.hold_open) {
        char byte;
        stream.read_some(asio::buffer(&byte, 1), ec);
        if (ec && !stopping) ++hangups;
        return false;
      }
      if (script.close) return false;
    }
  }

  void connection(std::shared_ptr<tcp::socket> socket) {
    ++connections;
    bool abort = false;
    boost::system::error_code ignored;
    if (tls) {
      asio::ssl::stream<tcp::socket&> stream(*socket, *tls);
      boost::system::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) abort = serve(stream);
      if (!abort) stream.shutdown(ec);
    } else {
      abort = serve(*socket);
    }
    if (abort) {
      socket->set_option(asio::socket_base::linger(true, 0), ignored);
      socket->close(ignored);
      return;
    }
    socket->shutdown(tcp::socket::shutdown_both, ignored);
  }
};

FakeServer::FakeServer(Handler handler, const TlsMaterial* tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(tls->server_cert_pem));
    impl_->tls->use_private_key(asio::buffer(tls->server_key_pem), asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(impl->io);
      boost::system::error_code ec;
      impl->acceptor.accept(*socket, ec);
      if (ec || impl->stopping) return;
      // Each step leaves at once: with Nagle's algorithm a small write behind an unacknowledged
      // one (a TLS session ticket, a script's next step) waited for the client's delayed ACK.
      boost::system::error_code ignored;
      socket->set_option(tcp::no_delay(true), ignored);
      std::lock_guard lock(impl->mutex);
      impl->sockets.push_back(socket);
      impl->threads.emplace_back([impl, socket] { impl->connection(socket); });
    }
  });
}

FakeServer::~FakeServer() {
  impl_->stopping = true;
  boost::system::error_code ignored;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->accept_thread.join();
  impl_->acceptor.close(ignored);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ignored);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
}

std::uint16_t FakeServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeServer::url(std::string_view path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::vector<Recorded> FakeServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

int FakeServer::connections() const { return impl_->connections; }
int FakeServer::client_hangups() const { return impl_->hangups; }

}  // namespace ow::httpc::testing
