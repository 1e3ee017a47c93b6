// A small HTTPS server on 127.0.0.1 for tests: a fresh self-signed certificate for 127.0.0.1
// (written to a PEM file for the client to trust), and a table of answers by path. A path can
// answer with a status and a body, or hold the connection open without ever answering.
// Requests are served one at a time on the server's own thread; every request's head is kept.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/tcp_listener.h"
#include "test_support/temp_dir.h"

namespace orvanta::test {

// One connection is handled at a time. While a request is being read or answered, other clients
// wait in the listen backlog of 16.
class HttpsServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool hang = false;     // accept the request and never answer
    std::string location;  // a Location header, for redirects

    static Answer with(int status, std::string body) {
      Answer a;
      a.status = status;
      a.body = std::move(body);
      return a;
    }
    static Answer hanging() {
      Answer a;
      a.hang = true;
      return a;
    }
    static Answer redirect(int status, std::string location) {
      Answer a;
      a.status = status;
      a.location = std::move(location);
      return a;
    }
  };

  // The certificate is its own issuer, is marked CA:TRUE and carries an IP subject alternative
  // name. A client that adds certificateFile() to its trust roots therefore accepts it for
  // 127.0.0.1. It is valid from one minute before creation until one day after.
  HttpsServer() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, which the extensions below require.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert_, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert_, key_, EVP_sha256());
    certificateFile_ = dir_.path() / "cert.pem";
    if (FILE* f = std::fopen(certificateFile_.c_str(), "w")) {
      PEM_write_X509(f, cert_);
      std::fclose(f);
    }

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);

    std::uint16_t port = 0;
    // The port written into `port` is what port() and baseURL() report.
    listener_ = listenOnLoopback(16, port);
    port_ = port;
    // The thread starts last, after ctx_ and listener_ are set, because serve() and handle() use
    // both.
    thread_ = std::thread([this] { serve(); });
  }

  // serve() checks stopping_ only between polls of up to 20 ms, and a handle() already running
  // finishes first. Each of its reads can block for up to 5 s. held_ is closed only after join,
  // because the server thread owns it until then.
  ~HttpsServer() {
    stopping_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& certificateFile() const { return certificateFile_; }

  void answer(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
  }

  // The head (request line and headers) of every request served so far.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // The 20 ms poll timeout keeps accept from blocking forever, so the loop notices stopping_ soon
  // after it is set.
  void serve() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
    }
  }

  void handle(int fd) {
    // The 5 s receive timeout limits each blocking read. A client that connects and sends nothing
    // holds up the single server thread for at most that long per read.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    std::string head;
    if (SSL_accept(ssl) == 1) {
      char buf[1024];
      // Reading stops at the blank line that ends the head, or at 16384 bytes. The request body is
      // never read, and any bytes after the blank line are ignored.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, std::size_t(n));
      }
    }
    // A connection whose handshake fails, that closes or times out, or whose head exceeds the
    // limit is dropped without being recorded.
    if (head.find("\r\n\r\n") == std::string::npos) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
    // The path is the text between the first two spaces of the request line. For example, "GET
    // /a?b=1 HTTP/1.1" gives "/a?b=1", so any query string is part of the lookup key.
    const std::size_t sp1 = head.find(' ');
    const std::size_t sp2 = head.find(' ', sp1 + 1);
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // Paths with no entry in answers_ get 404 with an empty body.
    Answer answer = Answer::with(404, "");
    {
      std::lock_guard lock(mutex_);
      // The head is recorded before any answer is sent, so hanging requests also appear in
      // requests().
      requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
      if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
    }
    if (answer.hang) {
      // No TLS shutdown is sent, so the client sees a connection that stays open and silent.
      SSL_free(ssl);  // the descriptor stays open, unanswered, until the server goes
      held_.push_back(fd);
      return;
    }
    // The reason phrase is always "X". Content-Length marks where the body ends, and Connection:
    // close tells the client the socket closes after it.
    std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\n";
    response += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    if (!answer.location.empty()) response += "Location: " + answer.location + "\r\n";
    response += "Connection: close\r\n\r\n" + answer.body;
    std::size_t sent = 0;
    while (sent < response.size()) {
      const int n = SSL_write(ssl, response.data() + sent, int(response.size() - sent));
      if (n <= 0) break;
      sent += std::size_t(n);
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
  }

  TempDir dir_;
  std::filesystem::path certificateFile_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<int> held_;  // server thread only, then the destructor

  // Guards answers_ and requests_, which the test thread (answer, requests) and the server thread
  // (handle) both use.
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
};

}  // namespace orvanta::test
