#include "local_servers.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "support/server_thread.h"

namespace marrowfen::testing {

// ---- LocalHttpServer ---------------------------------------------------------

LocalHttpServer::LocalHttpServer() : _server(std::make_unique<httplib::Server>()) {}

LocalHttpServer::LocalHttpServer(const std::filesystem::path& cert, const std::filesystem::path& key)
    : _server(std::make_unique<httplib::SSLServer>(cert.string().c_str(), key.string().c_str())), _tls(true) {
  if (!_server->is_valid()) throw std::runtime_error("TLS server could not load its certificate");
}

LocalHttpServer::~LocalHttpServer() = default;

void LocalHttpServer::start() {
  _running = std::make_unique<ServerThread>(*_server);
  _port = _running->port();
}

std::string LocalHttpServer::url(const std::string& path, const std::string& host) const {
  return std::string(_tls ? "https://" : "http://") + host + ":" + std::to_string(_port) + path;
}

// ---- RawServer ------------------------------------------------------------------

RawServer::RawServer(Handler handler, int receive_buffer)
    : _handler(std::move(handler)), _listener(tcp::listen_on_loopback(16, receive_buffer)) {
  _port = tcp::local_port(_listener);
  _thread = std::thread([this] { run(); });
}

RawServer::~RawServer() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
  }
  _stopped.notify_all();
  _thread.join();
  tcp::close(_listener);
}

std::string RawServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(_port) + path;
}

void RawServer::run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_stopping) return;
    }
    const Socket fd = tcp::accept_within(_listener, std::chrono::milliseconds(20));
    if (fd == tcp::NO_SOCKET) continue;
    ++_connections;
    _handler(fd, *this);
    tcp::close(fd);
  }
}

void RawServer::hold(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(_mutex);
  _stopped.wait_for(lock, limit, [this] { return _stopping; });
}

namespace {

// Reads until `done` holds for what came so far, the peer closes, or 5 s pass without data.
std::string read_until(RawServer::Socket fd, const std::function<bool(const std::string&)>& done) {
  std::string data;
  char buffer[65536];
  while (!done(data)) {
    const long got = tcp::receive_within(fd, buffer, sizeof buffer, std::chrono::seconds(5));
    if (got <= 0) break;
    data.append(buffer, static_cast<size_t>(got));
  }
  return data;
}

}  // namespace

std::string RawServer::read_head(Socket fd) {
  const std::string data =
      read_until(fd, [](const std::string& data) { return data.find("\r\n\r\n") != std::string::npos; });
  return data.substr(0, data.find("\r\n\r\n") + 4);
}

std::string RawServer::read_request(Socket fd) {
  return read_until(fd, [](const std::string& data) {
    const auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t length = 0;
    const auto field = data.find("Content-Length: ");
    if (field != std::string::npos && field < end) length = std::stoul(data.substr(field + 16));
    return data.size() >= end + 4 + length;
  });
}

bool RawServer::send_all(Socket fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const long n = tcp::send_some(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void RawServer::reset(Socket fd) { tcp::reset_on_close(fd); }

// ---- FullBacklogListener -------------------------------------------------------------

FullBacklogListener::FullBacklogListener() : _listener(tcp::listen_on_loopback(0)) {
  _port = tcp::local_port(_listener);
  // With a backlog of 0 the queue holds one connection; a few more attempts make
  // sure it is full (they stay pending, retrying their SYN).
  for (int i = 0; i < 3; ++i) _fillers.push_back(tcp::start_connecting(_port));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

FullBacklogListener::~FullBacklogListener() {
  for (const tcp::Socket fd : _fillers) tcp::close(fd);
  tcp::close(_listener);
}

int unused_port() {
  const tcp::Socket fd = tcp::listen_on_loopback(1);
  const int port = tcp::local_port(fd);
  tcp::close(fd);
  return port;
}

// ---- Certificate --------------------------------------------------------------------

void write_self_signed_certificate(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("key or certificate allocation failed");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_key_identifier, "hash"},
      {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) throw std::runtime_error("certificate extension failed");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("certificate signing failed");

  FILE* out = std::fopen(cert_path.string().c_str(), "w");
  PEM_write_X509(out, cert);
  std::fclose(out);
  out = std::fopen(key_path.string().c_str(), "w");
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace marrowfen::testing
