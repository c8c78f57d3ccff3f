/*
 * Runs an httplib server on a loopback port whose answers are decided by the test instead of by
 * routes. Each GET or POST is copied into a plain request record, stored, and matched with a reply
 * by next_reply; the shared handler then turns that reply into a normal, dropped, stalled, chunked
 * or hanging response. Worker threads and the test's thread share the reply queue, the handler,
 * the request log and the release flag, all under one mutex. Replies that are held back wait on a
 * condition variable until the destructor sets the flag, which has to happen before the server is
 * stopped and its thread joined.
 */
#include "tests/support/scripted_http_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace vorn::testing {
namespace {

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A self-signed P-256 certificate for 127.0.0.1, written as PEM files into
// a fresh temporary folder (removed when the object goes).
class SelfSignedCertificate {
 public:
  SelfSignedCertificate() {
    std::random_device random;
    folder_ = std::filesystem::temp_directory_path() /
              ("vorn-tls-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(folder_);

    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("cannot make a test certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from one hour before its creation to one hour after, so a clock slightly behind still
    // accepts the start date.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    // Clients that connect to an IP address check it against an IP entry in the subject
    // alternative name, so the common name alone would not do.
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers the names, dates, key and extension set
    // above.
    X509_sign(cert, key, EVP_sha256());

    FILE* key_file = std::fopen(key_path().c_str(), "w");
    FILE* cert_file = std::fopen(cert_path().c_str(), "w");
    // Passing no cipher leaves the key file unencrypted, so the server can load it without a
    // passphrase. A file that failed to open ends the chain before anything is written through a
    // null pointer.
    const bool written = key_file != nullptr && cert_file != nullptr &&
                         PEM_write_PrivateKey(key_file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                         PEM_write_X509(cert_file, cert) == 1;
    if (key_file != nullptr) std::fclose(key_file);
    if (cert_file != nullptr) std::fclose(cert_file);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!written) throw std::runtime_error("cannot write a test certificate");
  }
  ~SelfSignedCertificate() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::string key_path() const { return (folder_ / "key.pem").string(); }
  std::string cert_path() const { return (folder_ / "cert.pem").string(); }

 private:
  std::filesystem::path folder_;
};

}  // namespace

// Lowers the name it is given, since the keys were lowered when the request was recorded;
// "Content-Type" and "content-type" find the same entry.
std::string HttpRequest::header(std::string_view name) const {
  const auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool HttpRequest::has_header(std::string_view name) const { return headers.count(lower(name)) != 0; }

// Members are destroyed in reverse order, so the server goes before the certificate folder it was
// loaded from.
struct ScriptedHttpServer::Impl {
  std::unique_ptr<SelfSignedCertificate> certificate;
  std::unique_ptr<httplib::Server> server;
};

ScriptedHttpServer::ScriptedHttpServer(Transport transport)
    : impl_(std::make_unique<Impl>()), tls_(transport == Transport::SelfSignedTls) {
  if (tls_) {
    // The certificate is made first because SSLServer reads both PEM files by path in its
    // constructor.
    impl_->certificate = std::make_unique<SelfSignedCertificate>();
    impl_->server = std::make_unique<httplib::SSLServer>(impl_->certificate->cert_path().c_str(),
                                                         impl_->certificate->key_path().c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto& server = *impl_->server;
  server.set_tcp_nodelay(true);
  // An idle kept-alive connection gives its worker back after one second.
  server.set_keep_alive_timeout(1);
  // Each kept-alive connection holds a worker: enough of them for the
  // concurrent clients of a test.
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // 64 MiB, that is 67,108,864 bytes; httplib refuses a larger request body itself, before the
  // handler sees it.
  server.set_payload_max_length(64 * 1024 * 1024);
  // SO_REUSEADDR only: httplib's default SO_REUSEPORT would let a second
  // server bind the same port.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });

  // Runs on httplib's worker threads, several at once, so it touches shared state only through
  // next_reply and wait_until_released. When a reply sets more than one mode, the first test wins:
  // hang, then drop, then stall_after, then chunked.
  const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    HttpRequest request;
    request.method = req.method;
    request.path = req.path;
    request.body = req.body;
    request.remote_port = req.remote_port;
    for (const auto& [name, value] : req.headers) request.headers[lower(name)] = value;

    HttpReply reply = next_reply(request);
    if (reply.hang) {
      wait_until_released();
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.drop) {
      // The announced length is at least 1 even for an empty body, so the provider is called; its
      // false makes httplib close the connection with the body still owed.
      res.set_content_provider(std::max<std::size_t>(1, reply.body.size()), reply.content_type,
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    } else if (reply.stall_after) {
      // The provider runs after this handler has returned, so the body is kept alive by a shared
      // pointer instead of the local reply.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      const std::size_t sent = std::min(*reply.stall_after, body->size());
      res.set_content_provider(body->size(), reply.content_type,
                               [this, body, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // With a body of 10 bytes and stall_after 4, the first call
                                 // writes bytes 0 to 3; the next comes with offset 4, waits for
                                 // shutdown and then fails the transfer.
                                 if (offset < sent) {
                                   sink.write(body->data() + offset, sent - offset);
                                   return true;
                                 }
                                 wait_until_released();
                                 return false;
                               });
    } else if (reply.chunked) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      // At least 1, because a piece of 0 bytes would never advance the offset and the stream would
      // not end.
      const std::size_t piece = std::max<std::size_t>(1, reply.chunk_size);
      const auto pause = reply.chunk_pause;
      res.set_chunked_content_provider(
          reply.content_type, [body, piece, pause](std::size_t offset, httplib::DataSink& sink) {
            if (offset > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
            if (offset < body->size()) {
              const std::size_t n = std::min(piece, body->size() - offset);
              sink.write(body->data() + offset, n);
            }
            // For 2500 bytes in pieces of 1024 the offsets are 0, 1024 and 2048; the last call
            // writes 452 bytes and ends the stream. An empty body ends on the first call.
            if (offset + piece >= body->size()) sink.done();
            return true;
          });
    } else {
      res.set_content(reply.body, reply.content_type);
    }
  };
  // The pattern matches any path. Methods without a route here, such as PUT, do not reach the
  // handler and so are not recorded.
  server.Post(".*", handle);
  server.Get(".*", handle);

  // Binding before the thread starts means the port number is settled by the time the constructor
  // returns.
  port_ = server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a port on 127.0.0.1");
  thread_ = std::thread([this] { impl_->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedHttpServer::~ScriptedHttpServer() {
  {
    // Set under the mutex so that a worker between checking the flag and going to sleep cannot
    // miss the notification. The flag is never cleared, so later waits return at once. Without
    // this step the join below would wait on workers that are still held.
    const std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
  impl_->server->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedHttpServer::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
}

void ScriptedHttpServer::enqueue(HttpReply reply) {
  const std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void ScriptedHttpServer::set_handler(Handler handler) {
  const std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<HttpRequest> ScriptedHttpServer::requests() const {
  const std::lock_guard lock(mutex_);
  // Returns a copy, which the test can read while workers go on appending.
  return requests_;
}

// Records the request before choosing a reply, so a client that has its answer can count on
// finding the request in the log. A queued reply goes first, then the handler, then a 404.
HttpReply ScriptedHttpServer::next_reply(const HttpRequest& request) {
  Handler handler;
  {
    const std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (!queue_.empty()) {
      HttpReply reply = std::move(queue_.front());
      queue_.pop_front();
      return reply;
    }
    // Copied so that it can be called without the lock: a handler may then call enqueue or
    // requests without deadlocking, and a slow one does not hold up other requests.
    handler = handler_;
  }
  if (handler) return handler(request);
  HttpReply missing;
  missing.status = 404;
  missing.body = "no reply scripted";
  missing.content_type = "text/plain";
  return missing;
}

void ScriptedHttpServer::wait_until_released() {
  std::unique_lock lock(mutex_);
  released_cv_.wait(lock, [this] { return released_; });
}

}  // namespace vorn::testing
