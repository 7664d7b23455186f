// The check and the download of the self-update: addresses, manifest, streamed and
// verified download, staging beside the executable.
#include "update/update.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <future>
#include <memory>
#include <utility>

#include "net/api.hpp"
#include "net/ws.hpp"
#include "text/unicode.hpp"
#include "update/detail.hpp"

namespace zarnu::update {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Scheme and host of an absolute URL, lower-cased; none for a form this reading does not
// trust (it only decides between https and loopback http).
struct SchemeHost {
  std::string scheme;
  // Without user part and port; an IPv6 host keeps its brackets, as in "[::1]".
  std::string host;
};

// The authority is cut out before the user part is looked for, so an @ in the path can't move the
// host. An authority of "me@Host:8443" loses "me@", then the port, and gives "host".
std::optional<SchemeHost> scheme_host(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  SchemeHost out{ascii_lower(url.substr(0, sep)), {}};
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  for (const char c : authority) {
    const auto b = static_cast<unsigned char>(c);
    // URL readers may disagree on these characters, so an authority holding one is refused. As an
    // unsigned byte, a non-ASCII character compares as 0x80 or more.
    if (b <= 0x20 || b >= 0x7F || c == '\\' || c == '%') return std::nullopt;
  }
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = ascii_lower(authority.substr(0, close + 1));
  } else {
    out.host = ascii_lower(authority.substr(0, authority.find(':')));
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

std::string https_refusal(std::string_view url) {
  return "updates come only over https: " + std::string(url);
}

net::api::Api make_api(std::string_view base, const Options& options) {
  return net::api::Api(
      base, net::api::ApiOptions{.roots_pem = options.roots_pem, .time_limit = options.time_limit});
}

std::function<bool(std::string_view)> address_rule(const Options& options) {
  // Copies just the flag, so the rule stays usable after `options` is gone; address_allowed reads
  // no other option.
  return [allow = options.allow_loopback_http](std::string_view url) {
    Options o;
    o.allow_loopback_http = allow;
    return address_allowed(url, o);
  };
}

// "{status} from {url}".
std::string status_from(long status, std::string_view url) {
  return net::api::status_line(status) + " from " + std::string(url);
}

std::string network_text(const net::api::ApiError& error) {
  if (const auto* n = std::get_if<net::api::ApiError::Network>(&error.reason)) return n->text;
  const auto& s = std::get<net::api::ApiError::Server>(error.reason);
  return s.message;
}

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xF];
  }
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The manifest's URL as an Api base (scheme and authority) and the target after it, so
// the address is used exactly as given.
std::pair<std::string, std::string> split_url(std::string_view url) {
  const auto sep = url.find("://");
  const auto start = sep == std::string_view::npos ? 0 : sep + 3;
  const auto path = url.find_first_of("/?#", start);
  if (path == std::string_view::npos) return {std::string(url), std::string()};
  std::string target(url.substr(path));
  // A query straight after the host needs a path in front: "?a=1" becomes the target "/?a=1".
  if (target.starts_with('?') || target.starts_with('#')) target.insert(0, "/");
  return {std::string(url.substr(0, path)), std::move(target)};
}

// Blocks until the queue takes the event; false when its receiver is gone.
bool send_waiting(DownloadQueue& events, DownloadEvent event) {
  // The handler refers to this stack frame, which get() holds until the handler has run. A thread
  // that is itself needed to run the handler later would wait here forever.
  std::promise<bool> taken;
  auto result = taken.get_future();
  events.async_send(std::move(event), [&taken](bool ok) { taken.set_value(ok); });
  return result.get();
}

// The body of the download, digested as it arrives.
class Download final : public net::api::BodySink {
 public:
  // Keeps references to the manifest and the queue, which have to outlive it. A failed digest
  // setup is noted in failure_, and start() then refuses the body.
  Download(const Manifest& manifest, DownloadQueue& events, const Options& options)
      : manifest_(manifest), events_(events), cap_(options.max_bytes), digest_(EVP_MD_CTX_new()) {
    if (digest_ == nullptr || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1)
      failure_ = "cannot start the SHA-256 digest";
  }

  // A status outside 200 to 299 stops the body without a failure text, since run_download makes
  // one from the reply. An announced length wins over the manifest's size, and the cap is tested
  // before reserve, so an excessive length allocates nothing.
  bool start(long status, std::optional<std::uint64_t> length) override {
    status_ = status;
    if (status < 200 || status > 299) return false;
    total_ = length.value_or(manifest_.size);
    if (total_ > cap_) return fail(cap_text());
    if (total_ != 0) buffer_.reserve(static_cast<std::size_t>(total_));
    return failure_.empty();
  }

  // Counts first and stores last, so a chunk that crosses a limit isn't kept although the failure
  // text includes it. With a total of 100 and 90 received, a chunk of 20 gives "short download:
  // 110 of 100 bytes".
  bool chunk(std::span<const std::uint8_t> bytes) override {
    received_ += bytes.size();
    // Never past the announced size, nor past the cap when nothing was announced.
    if (total_ != 0 && received_ > total_) return fail(short_text());
    if (received_ > cap_) return fail(cap_text());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    if (EVP_DigestUpdate(digest_.get(), bytes.data(), bytes.size()) != 1)
      return fail("cannot compute the SHA-256 digest");
    // Progress goes out after PROGRESS_STEP or more new bytes, not per chunk: with a step of 100
    // and chunks of 60 it is sent at 120 and 240. send() waits for the queue, so a slow receiver
    // slows the download.
    if (received_ - reported_ >= PROGRESS_STEP) {
      reported_ = received_;
      if (!send(DownloadEvent{DownloadEvent::Progress{received_, total_}})) {
        // Kept apart from failure_, because nobody is left to read a failure text.
        gone_ = true;
        return false;
      }
    }
    return true;
  }

  bool send(DownloadEvent event) { return send_waiting(events_, std::move(event)); }

  // The digest of everything received.
  std::optional<std::string> digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Finalising ends the digest, so this can run once, after the last chunk.
    if (EVP_DigestFinal_ex(digest_.get(), out, &size) != 1) return std::nullopt;
    return hex({out, size});
  }

  std::string short_text() const {
    return "short download: " + std::to_string(received_) + " of " + std::to_string(total_) +
           " bytes";
  }

  long status() const { return status_; }
  const std::string& failure() const { return failure_; }
  bool receiver_gone() const { return gone_; }
  std::uint64_t received() const { return received_; }
  std::uint64_t total() const { return total_; }
  const std::vector<std::uint8_t>& bytes() const { return buffer_; }

 private:
  bool fail(std::string text) {
    failure_ = std::move(text);
    return false;
  }
  std::string cap_text() const {
    return "the update is larger than the limit of " + std::to_string(cap_) + " bytes";
  }

  struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };

  const Manifest& manifest_;
  DownloadQueue& events_;
  const std::uint64_t cap_;
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest_;
  long status_ = 0;
  // 0 while the size is unknown; then the cap alone limits the body.
  std::uint64_t total_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t reported_ = 0;
  // The whole body stays in memory until its digest has matched; nothing of it reaches the staging
  // path before that.
  std::vector<std::uint8_t> buffer_;
  std::string failure_;
  bool gone_ = false;
};

// write may take fewer bytes than asked: after 4096 of 10000 the loop goes on with the remaining
// 5904. An interrupted call is repeated; on failure errno is left for the caller.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes `bytes` to a temporary file beside `path`, flushes it to the disk, makes it
// executable (0755) and renames it to `path`; the error text of the first failure.
std::expected<void, std::string> stage(const std::filesystem::path& path,
                                       std::span<const std::uint8_t> bytes) {
  // Being in the same folder lets rename replace `path` in one step. mkostemp writes the chosen
  // name over the six X, so `temp` holds the real name afterwards.
  std::string temp = path.native() + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // The error number is passed by value, before close and unlink can change errno.
  const auto fail = [&](int error) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::string(std::strerror(error)));
  };
  if (!write_all(fd, bytes)) return fail(errno);
  // The contents go to the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(errno);
  // mkostemp creates the file without execute permission, and the successor is started from it.
  if (::fchmod(fd, 0755) != 0) return fail(errno);
  // Doesn't go through fail(), which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(std::string(std::strerror(error)));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(std::string(std::strerror(error)));
  }
  // The rename itself reaches the disk with the folder.
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The file already stands in its place, so a folder that can't be opened or synced doesn't turn
  // the result into a failure.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Everything of the download up to its verdict: the staged path or the failure text;
// none when the receiver is gone.
std::optional<DownloadEvent> run_download(const Manifest& manifest, DownloadQueue& events,
                                          const Options& options) {
  const auto failed = [](std::string text) {
    return DownloadEvent{DownloadEvent::Failed{std::move(text)}};
  };
  const auto exe = detail::executable(options);
  if (!exe) return failed(exe.error());
  const auto staging = sibling_path(*exe, STAGED_SUFFIX);

  if (!address_allowed(manifest.url, options)) return failed(https_refusal(manifest.url));
  // Refused before a request is made; start() repeats the test with the length the server
  // announces.
  if (manifest.size > options.max_bytes)
    return failed("the update is larger than the limit of " + std::to_string(options.max_bytes) +
                  " bytes");

  Download body(manifest, events, options);
  const auto [base, target] = split_url(manifest.url);
  const auto api = make_api(base, options);
  const auto reply = api.send(net::api::Request{.method = net::api::Method::Get,
                                                .target = target,
                                                .time_limit = DOWNLOAD_TIME_LIMIT,
                                                .sink = &body,
                                                .allow_url = address_rule(options)});
  // The order picks the most telling cause: a vanished receiver first, then the sink's own text,
  // which says more than the error a stopped request may report, then network and status.
  if (body.receiver_gone()) return std::nullopt;
  if (!body.failure().empty()) return failed(body.failure());
  if (!reply) return failed(network_text(reply.error()));
  if (reply->status < 200 || reply->status > 299)
    return failed(status_from(reply->status, manifest.url));

  // chunk() has already refused a longer body, so this catches one that ended early.
  if (body.total() != 0 && body.received() != body.total()) return failed(body.short_text());
  const auto digest = body.digest();
  const std::string_view wanted = text::trim(manifest.sha256);
  // The manifest may give its hex digits in capitals or with white space around them. An empty sum
  // counts as a mismatch.
  if (!digest || wanted.empty() || !equal_ignoring_ascii_case(*digest, wanted))
    return failed("checksum mismatch; the download was not applied");

  if (auto written = stage(staging, body.bytes()); !written)
    return failed("cannot write " + staging.string() + ": " + written.error());
  return DownloadEvent{DownloadEvent::Staged{staging}};
}

}  // namespace

// https passes with any host that scheme_host can read. Plain http needs the option and one of
// three loopback hosts, compared whole and without the port.
bool address_allowed(std::string_view url, const Options& options) {
  const auto parts = scheme_host(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  if (parts->scheme != "http" || !options.allow_loopback_http) return false;
  return parts->host == "127.0.0.1" || parts->host == "[::1]" || parts->host == "localhost";
}

std::expected<Manifest, std::string> read_manifest(std::string_view body) {
  auto manifest = json::from_text<Manifest>(body);
  if (!manifest) return std::unexpected(std::move(manifest.error().message));
  return std::move(*manifest);
}

// Has three outcomes: an error text, an empty optional when the server offers nothing newer, or
// the manifest of a newer version.
std::expected<std::optional<Manifest>, std::string> check(std::string_view server,
                                                          const Options& options) {
  std::string base(server);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + std::string(MANIFEST_PATH);
  if (!address_allowed(url, options)) return std::unexpected(https_refusal(url));

  const auto api = make_api(base, options);
  const auto reply = api.send(net::api::Request{.method = net::api::Method::Get,
                                                .target = std::string(MANIFEST_PATH),
                                                .time_limit = CHECK_TIME_LIMIT,
                                                .body_limit = MAX_MANIFEST_BYTES,
                                                .allow_url = address_rule(options)});
  if (!reply) return std::unexpected(network_text(reply.error()));
  // A server without a manifest has no update to offer, which isn't an error, so this test has to
  // precede the general status check.
  if (reply->status == 404) return std::optional<Manifest>();
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(status_from(reply->status, url));
  auto manifest = read_manifest(reply->body);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!is_newer(manifest->version, net::ws::CLIENT_VERSION)) return std::optional<Manifest>();
  return std::optional<Manifest>(std::move(*manifest));
}

std::optional<DownloadEvent> next_event(DownloadQueue& events) {
  // Works like send_waiting: the promise stays alive here until the handler has run. An empty
  // event is passed on unchanged.
  std::promise<std::optional<DownloadEvent>> next;
  auto result = next.get_future();
  events.async_receive(
      [&next](std::optional<DownloadEvent> event) { next.set_value(std::move(event)); });
  return result.get();
}

// Blocks the calling thread until the download ends. The Staged or Failed event goes last and the
// queue is closed after it, also when the receiver has gone and no last event is sent.
void download_and_stage(const Manifest& manifest, DownloadQueue& events, const Options& options) {
  auto last = run_download(manifest, events, options);
  if (last) send_waiting(events, std::move(*last));
  events.close_sending();
}

}  // namespace zarnu::update
