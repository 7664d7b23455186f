// The loopback test server (tests/fakeserver/server.py) as a test fixture: started in a
// temporary folder, plain or with TLS under a test CA, stopped by its process id.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/api.hpp"

namespace zarnu::net::testing {

// One request as the server logged it.
struct RecordedRequest {
  std::string method;
  std::string path;                                          // with the query
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // The header's value; none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// The test CA's files, made once per test process: ca.pem, server.pem, server.key,
// other-ca.pem.
const std::filesystem::path& test_ca_dir();
std::string read_file(const std::filesystem::path& path);

class FakeServer {
 public:
  explicit FakeServer(bool tls = false);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT", or "https://localhost:PORT" with TLS.
  std::string base_url() const;
  // The PEM of the CA that signed the server's certificate (TLS only).
  std::string ca_pem() const;

  // An Api for this server that trusts the test CA.
  api::Api api(std::optional<std::chrono::milliseconds> time_limit = {}) const;

  // POST /_test/script with the given JSON object.
  void script(std::string_view json);
  void reset();
  // One text message of `size` bytes (`head`, then `fill` repeated, then `tail`) to every
  // open WebSocket session in frames of at most `frame_bytes`; the sessions reached.
  int ws_send_fragmented(std::string_view head, std::string_view tail, std::size_t size,
                         std::size_t frame_bytes, char fill = ' ');
  std::vector<RecordedRequest> requests() const;

 private:
  std::filesystem::path dir_;
  bool tls_ = false;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zarnu::net::testing
