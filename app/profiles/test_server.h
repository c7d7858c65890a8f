/*
 * Gives tests a real socket peer whose answers they script. One thread accepts connections and
 * starts a thread for each, which reads a request head, records it, asks the handler for a
 * response and writes it out, through TLS when a certificate was given. The lists of requests and
 * connection threads and the stop flag are shared under one mutex. The handler runs outside that
 * mutex on connection threads, so it can be called by several at once.
 */
#pragma once
// Loopback HTTP and HTTPS servers for the tests of this folder, answering each request from a
// handler with raw bytes (so that tests can send malformed heads, gzip bodies, bodies that stall),
// and a self-signed certificate made when the test runs. Every server ends its connections and
// joins its threads when it is destroyed.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace velmoran::app::profiles::test_support {

namespace fs = std::filesystem;

// A temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmoran-profiles-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A certificate and its key, self-signed for 127.0.0.1, 127.0.0.2 and localhost.
struct TestCertificate {
  fs::path cert;
  fs::path key;

  // Writes cert.pem and key.pem into the directory, replacing earlier ones, so two certificates
  // need two directories.
  static TestCertificate make(const fs::path& dir) {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The field counts from zero: 2 stands for X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // The validity starts an hour in the past, so a small clock difference doesn't make the
    // certificate not yet valid; it ends a day from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
    X509_set_pubkey(x, pkey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velmoran test"), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both issuer and subject here. The "hash" value below is computed from its
    // public key, which therefore has to be set already.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] :
         {std::pair{NID_basic_constraints, "critical,CA:TRUE"}, std::pair{NID_subject_key_identifier, "hash"},
          std::pair{NID_subject_alt_name, "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost"}}) {
      if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
        // X509_add_ext stores a copy, so the extension is still ours to free.
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
      }
    }
    // The signature covers all fields and extensions, so signing has to come after the last of
    // them.
    X509_sign(x, pkey, EVP_sha256());
    TestCertificate out{dir / "cert.pem", dir / "key.pem"};
    FILE* f = std::fopen(out.cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(out.key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
    return out;
  }
};

struct Request {
  std::string head;    // request line and headers, up to the blank line
  std::string target;  // the request target
};

struct Response {
  std::string head;  // status line and headers; "\r\n\r\n" is appended
  std::string body;
  bool stall = false;  // after the body the connection stays open, silent, until the server ends
};

// "HTTP/1.1 <status> X" with the headers and a Content-Length of the body.
inline Response reply(int status, std::string body, std::vector<std::string> headers = {}) {
  // The size is read before the body is moved away below. A status of 404 with the body "no" gives
  // "HTTP/1.1 404 X" and a Content-Length of 2; the closing blank line is left to the server.
  std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close", status, body.size());
  for (const auto& h : headers) head += "\r\n" + h;
  return Response{std::move(head), std::move(body), false};
}

inline Response redirect(int status, const std::string& location) {
  return reply(status, "", {"Location: " + location});
}

inline std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case lets the single Z_FINISH call write everything; the string is cut to
  // the real length afterwards.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class TestServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  // Port 0 lets the system pick a free port, which port() reports. The acceptor listens as soon as
  // it is built, so clients may connect before the thread runs. The certificate files are loaded
  // here and the pointer isn't kept.
  explicit TestServer(Handler handler, const TestCertificate* tls = nullptr, const std::string& address = "127.0.0.1")
      : handler_(std::move(handler)), acceptor_(io_, {boost::asio::ip::make_address(address), 0}) {
    if (tls) {
      ssl_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
      ssl_->use_certificate_chain_file(tls->cert.string());
      ssl_->use_private_key_file(tls->key.string(), boost::asio::ssl::context::pem);
    }
    address_ = address;
    // Started last, because connection threads read `ssl_`, which must be settled by then.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~TestServer() {
    {
      std::lock_guard lock(mu_);
      // Set before any thread is woken: both the accept loop and the stalled connections look at
      // this flag to decide whether to end.
      stopping_ = true;
    }
    cv_.notify_all();
    boost::system::error_code ec;
    // Wakes the blocking accept with a connection of our own.
    {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      s.connect(acceptor_.local_endpoint(), ec);
    }
    accept_thread_.join();
    acceptor_.close(ec);
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      // With the accept thread joined, no connection can be added, so the swap catches them all.
      // They are joined without the mutex, because a stalled connection needs it to leave its
      // wait.
      threads.swap(connections_);
    }
    for (auto& t : threads) t.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path = "/") const {
    return fmt::format("{}://{}:{}{}", ssl_ ? "https" : "http", address_, port(), path);
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Counts accepted connections, including those whose TLS handshake or request fails later; the
  // destructor's own wake-up connection is left out.
  int connections() { return accepted_.load(); }

 private:
  void accept_loop() {
    while (true) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      // Held from the stop check to the insertion, so a thread is never added once stopping has
      // been seen.
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (ec) continue;
      ++accepted_;
      connections_.emplace_back([this, socket] { serve(socket); });
    }
  }

  template <class Stream>
  void exchange(Stream& stream) {
    boost::asio::streambuf buf;
    boost::system::error_code ec;
    // Reading stops at the blank line. Bytes of a request body that came along are dropped, and a
    // connection that ends earlier is neither recorded nor answered.
    boost::asio::read_until(stream, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::string all(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_end(buf.data()));
    Request r;
    r.head = all.substr(0, all.find("\r\n\r\n"));
    // The target lies between the first two spaces: "GET /a HTTP/1.1" gives "/a". Without two
    // spaces it stays empty.
    const auto sp1 = r.head.find(' ');
    const auto sp2 = r.head.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      // The request is recorded before the handler runs and the mutex is released again, so a
      // handler may call requests() and finds its own request there.
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    Response response = handler_(r);
    boost::asio::write(stream, boost::asio::buffer(response.head + "\r\n\r\n"), ec);
    if (!ec && !response.body.empty()) boost::asio::write(stream, boost::asio::buffer(response.body), ec);
    if (response.stall) {
      std::unique_lock lock(mu_);
      // The wait gives up the mutex while it sleeps, and the predicate covers a stop that came
      // before it began.
      cv_.wait(lock, [this] { return stopping_; });
    }
  }

  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
    boost::system::error_code ec;
    if (ssl_) {
      // The TLS stream only refers to the socket, so the plain shutdown and close below serve both
      // kinds of connection.
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> tls(*socket, *ssl_);
      tls.handshake(boost::asio::ssl::stream_base::server, ec);
      if (!ec) {
        exchange(tls);
        tls.shutdown(ec);
      }
    } else {
      exchange(*socket);
    }
    socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket->close(ec);
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<boost::asio::ssl::context> ssl_;
  std::string address_;
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // Finished threads stay listed until the destructor joins them.
  std::list<std::thread> connections_;
  std::vector<Request> requests_;
  std::atomic<int> accepted_{0};
};

}  // namespace velmoran::app::profiles::test_support
