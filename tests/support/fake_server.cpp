#include "support/fake_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "json/fields.hpp"
#include "json/writer.hpp"
#include "text/unicode.hpp"

extern char** environ;

namespace zarnu::net::testing {

namespace {

namespace fs = std::filesystem;

fs::path source_dir() {
  if (const char* dir = std::getenv("ZARNU_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  return ZARNU_TEST_SOURCE_DIR;
}

fs::path make_temp_dir(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Starts a program; `quiet` sends its output to /dev/null.
pid_t spawn(const std::vector<std::string>& args, bool quiet = false) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (const char c : in) {
    const int v = value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

struct Headers {
  std::vector<std::pair<std::string, std::string>> items;
};

template <class Src>
json::Result<Headers> json_read(std::type_identity<Headers>, Src& src) {
  if (auto r = src.begin_object(); !r) return std::unexpected(r.error());
  Headers out;
  std::string scratch;
  for (;;) {
    auto key = src.next_key(scratch);
    if (!key) return std::unexpected(key.error());
    if (!*key) return out;
    std::string name(**key);
    auto value = json::read<std::string>(src);
    if (!value) return std::unexpected(value.error());
    out.items.emplace_back(std::move(name), std::move(*value));
  }
}

struct WireRequest {
  std::string method;
  std::string path;
  Headers headers;
  std::string body_b64;
};

constexpr auto json_schema(std::type_identity<WireRequest>) {
  using W = WireRequest;
  return json::schema<W>("struct WireRequest", json::Form::ObjectOnly,
                         json::required("method", &W::method), json::required("path", &W::path),
                         json::required("headers", &W::headers),
                         json::required("body_b64", &W::body_b64));
}

api::Reply control(const api::Api& api, api::Method method, std::string target,
                   std::string_view body = {}) {
  api::Request request;
  request.method = method;
  request.target = std::move(target);
  if (method != api::Method::Get) {
    request.body = {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()};
    request.has_body = true;
    request.content_type = "application/json";
  }
  auto reply = api.send(request);
  if (!reply)
    throw std::runtime_error("test server unreachable: " + api::error_text(reply.error()));
  if (reply->status != 200)
    throw std::runtime_error("test control refused: " + std::to_string(reply->status) + " " +
                             reply->body);
  return *reply;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const fs::path& test_ca_dir() {
  static const fs::path dir = [] {
    fs::path d = make_temp_dir("zarnu-test-ca-");
    const pid_t pid =
        spawn({"/bin/sh", (source_dir() / "tests/fakeserver/make_test_ca.sh").string(), d.string()},
              true);
    if (wait_exit(pid) != 0) throw std::runtime_error("make_test_ca.sh failed");
    return d;
  }();
  return dir;
}

FakeServer::FakeServer(bool tls) : dir_(make_temp_dir("zarnu-fake-server-")), tls_(tls) {
  const fs::path port_file = dir_ / "port";
  std::vector<std::string> args = {"/usr/bin/python3",
                                   (source_dir() / "tests/fakeserver/server.py").string(),
                                   "--port-file", port_file.string()};
  if (tls) {
    const fs::path& ca = test_ca_dir();
    args.insert(args.end(), {"--tls-cert", (ca / "server.pem").string(), "--tls-key",
                             (ca / "server.key").string()});
  }
  pid_ = spawn(args);
  // Waits for the port file (written atomically once the server listens).
  for (int i = 0; i < 1500; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the test server ended before it listened");
    }
    std::error_code ec;
    if (fs::exists(port_file, ec)) {
      port_ = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGTERM);
  wait_exit(pid_);
  pid_ = -1;
  throw std::runtime_error("the test server did not start");
}

FakeServer::~FakeServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    wait_exit(pid_);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// The address, not "localhost": a bare system may have no hosts file. The test
// certificate names 127.0.0.1 as well.
std::string FakeServer::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string FakeServer::ca_pem() const {
  return read_file(test_ca_dir() / "ca.pem");
}

api::Api FakeServer::api(std::optional<std::chrono::milliseconds> time_limit) const {
  return api::Api(base_url(), api::ApiOptions{.roots_pem = tls_ ? ca_pem() : std::string(),
                                              .time_limit = time_limit});
}

void FakeServer::script(std::string_view json) {
  control(api(), api::Method::Post, "/_test/script", json);
}

void FakeServer::reset() {
  control(api(), api::Method::Post, "/_test/reset", "{}");
}

int FakeServer::ws_send_fragmented(std::string_view head, std::string_view tail, std::size_t size,
                                   std::size_t frame_bytes, char fill) {
  json::Writer body;
  body.begin_object();
  body.key("head").string(head).key("tail").string(tail);
  body.key("fill").string(std::string_view(&fill, 1));
  body.key("size").unsigned_integer(size).key("frame_bytes").unsigned_integer(frame_bytes);
  body.end_object();
  const auto reply = control(api(), api::Method::Post, "/_test/ws_send_fragmented", body.text());
  const auto at = reply.body.find("\"sessions\":");
  if (at == std::string::npos) throw std::runtime_error("unexpected reply: " + reply.body);
  return std::stoi(reply.body.substr(at + 11));
}

std::vector<RecordedRequest> FakeServer::requests() const {
  const auto reply = control(api(), api::Method::Get, "/_test/requests");
  auto wire = json::from_text<std::vector<WireRequest>>(reply.body);
  if (!wire) throw std::runtime_error("unreadable request log: " + wire.error().message);
  std::vector<RecordedRequest> out;
  for (auto& w : *wire)
    out.push_back({std::move(w.method), std::move(w.path), std::move(w.headers.items),
                   base64_decode(w.body_b64)});
  return out;
}

}  // namespace zarnu::net::testing
