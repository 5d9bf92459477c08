// A stand-in for the feedback service the daemon relays reports to: a TLS endpoint on 127.0.0.1
// (httpc's FakeServer) with a certificate authority of its own, the DSN that names it, and the
// envelopes it received, split into the event and its attachments.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "httpc/fake_server.hpp"

namespace ow::e2e {

struct FeedbackEnvelopeItem {
  boost::json::object header;
  std::string data;
};

struct FeedbackEnvelope {
  boost::json::object event;
  std::vector<FeedbackEnvelopeItem> items;
};

// The event and the attachments of one envelope body.
inline FeedbackEnvelope parse_feedback_envelope(const std::string& body) {
  FeedbackEnvelope out;
  std::size_t at = body.find('\n') + 1;
  while (at < body.size()) {
    const std::size_t end = body.find('\n', at);
    boost::json::object header = boost::json::parse(body.substr(at, end - at)).as_object();
    const std::size_t length = header.at("length").to_number<std::size_t>();
    std::string data = body.substr(end + 1, length);
    if (header.at("type") == "event") {
      out.event = boost::json::parse(data).as_object();
    } else {
      out.items.push_back({std::move(header), std::move(data)});
    }
    at = end + 1 + length + 1;
  }
  return out;
}

class FeedbackService {
 public:
  enum class Answer { ok, error, hold };

  // Writes the certificate authority a client must trust (its SSL_CERT_FILE) to `ca_file`.
  explicit FeedbackService(const std::filesystem::path& ca_file)
      : tls_(httpc::testing::TlsMaterial::generate()), ca_file_(ca_file) {
    std::ofstream(ca_file_) << tls_.ca_pem;
    server_ = std::make_unique<httpc::testing::FakeServer>(
        [this](const httpc::testing::Recorded&) {
          const Answer now = answer.load();
          if (now == Answer::hold) return httpc::testing::Script{{}, false, true};
          return httpc::testing::Script{{{httpc::testing::head(now == Answer::ok ? 200 : 500,
                                                               now == Answer::ok ? "OK" : "Oops",
                                                               {"Content-Length: 2"}) +
                                          "{}"}}};
        },
        &tls_);
  }

  std::string dsn() const { return "https://k3y@127.0.0.1:" + std::to_string(server_->port()) + "/42"; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::vector<httpc::testing::Recorded> requests() const { return server_->requests(); }

  // How the next envelopes are answered: 200, 500, or held open with no answer.
  std::atomic<Answer> answer = Answer::ok;

 private:
  httpc::testing::TlsMaterial tls_;
  std::filesystem::path ca_file_;
  std::unique_ptr<httpc::testing::FakeServer> server_;
};

}  // namespace ow::e2e
