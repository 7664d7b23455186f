/*
 * Sends HTTP requests to the server through libcurl and turns the replies into typed values or an
 * ApiError. An endpoint function builds a Request, call sets the reply cap and passes it to
 * Api::send, and send runs one Client::perform per hop, following redirects itself. The callbacks
 * on_header and on_body collect or cut the body and leave flags in a Transfer, which perform reads
 * after the transfer. read_reply then parses the body or builds the refusal. Copies of an Api
 * share one Client, whose pool of idle handles and DNS cache are guarded by mutexes. A Request
 * only borrows its body and token, so both must outlive the call.
 */
#include "net/api.hpp"

#include <curl/curl.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>

#include "net/tls_roots.hpp"
#include "text/unicode.hpp"

namespace zarnu::net::api {

namespace {

using Clock = std::chrono::steady_clock;

ApiError network(std::string text) {
  return ApiError{ApiError::Network{std::move(text)}};
}

ApiError server(std::string code, std::string message) {
  return ApiError{ApiError::Server{std::move(code), std::move(message)}};
}

// Prints the reason and aborts, so code after a failed libcurl setup call never runs with a null
// handle.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: cannot build the HTTP client: %s\n", what);
  std::abort();
}

// The volatile pointer keeps the compiler from dropping these writes as useless when the buffer is
// freed right afterwards.
void wipe(char* data, std::size_t size) {
  volatile char* p = data;
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

void wipe(std::string& s) {
  wipe(s.data(), s.size());
}

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the process
// locale.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Scheme, host and port of an absolute URL.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = Origin{ascii_lower(scheme), ascii_lower(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// Other 3xx codes, such as 304, are not followed: they end the request and count as refusals
// further on.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A transport failure in a few words of our own, not the library's sentence (which names
// ports and milliseconds).
std::string transport_reason(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "the server's name is not known";
    case CURLE_COULDNT_CONNECT:
      return "no connection to the server";
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "the server's certificate is not trusted";
    case CURLE_SSL_CONNECT_ERROR:
      return "the secure connection failed";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return "the connection broke";
    default:
      // Codes without words of their own get libcurl's fixed text for the code.
      return curl_easy_strerror(code);
  }
}

// What the transfer callbacks see of one request.
struct Transfer {
  // The callbacks ask this handle for the status and the announced length while the transfer is
  // still running.
  CURL* handle = nullptr;
  // Largest body of a download. When set, on_header already stops the transfer on a refused status
  // or on an announced length above it.
  std::optional<std::size_t> body_limit;
  // Largest body of an ordinary reply, checked in on_body as the bytes arrive.
  std::optional<std::size_t> reply_limit;
  std::string body;
  // A callback that returns fewer bytes than it was given makes libcurl end the transfer with a
  // write error. This flag and the ones below tell perform why that happened, so it must look at
  // them before the CURLcode.
  bool too_large = false;
  bool refusal_cut = false;  // a refusal's body, cut at REFUSAL_BYTES
  bool refused = false;  // a download's refused status; its body left unread
  BodySink* sink = nullptr;
  bool sink_started = false;  // the final response's body goes to the sink
  bool sink_stopped = false;  // the sink ended the transfer
};

// The end of one response's headers for a streamed body: the final response starts the
// sink; the body of a redirect or an interim response is dropped.
std::size_t start_sink(Transfer& t, std::size_t n) {
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  // Returning n accepts the header line and lets the transfer go on; sink_started stays false, so
  // on_body drops this response's body.
  if (status < 200 || is_redirect(status)) return n;
  // The length stays -1 when the server announced none, and the sink is then started without one.
  // The sink is started for refused statuses too and receives the status to tell them apart.
  curl_off_t length = -1;
  curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const auto announced =
      length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt;
  if (!t.sink->start(status, announced)) {
    t.sink_stopped = true;
    return 0;
  }
  t.sink_started = true;
  return n;
}

// libcurl calls this once per header line, and the blank line marks the end of one response's
// headers. One transfer can bring several such ends, since an interim 1xx response comes before
// the final one. Only downloads with a body limit and streamed bodies need to act here.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.body_limit && t.sink == nullptr) return n;
  const std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  if (t.sink != nullptr) return start_sink(t, n);
  // The end of one response's headers.
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || is_redirect(status)) return n;
  // Returning 0 for a non-empty line aborts the transfer. perform still reads the status from the
  // handle and returns it with an empty body.
  if (status > 299) {
    t.refused = true;
    return 0;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // An announced length above the limit fails before any body is read. Without an announced length
  // the value is -1, and on_body does the counting instead.
  if (length >= 0 && static_cast<std::uint64_t>(length) > *t.body_limit) {
    t.too_large = true;
    return 0;
  }
  return n;
}

// Hands the bytes to the sink, or appends them to the body within the limits. Returning n means
// the bytes were taken, even when they are dropped; returning 0 ends the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.sink != nullptr) {
    if (!t.sink_started) return n;
    if (!t.sink->chunk({reinterpret_cast<const std::uint8_t*>(data), n})) {
      t.sink_stopped = true;
      return 0;
    }
    return n;
  }
  // Comparing with the room left avoids an overflow in size + n, and the inner min keeps the
  // subtraction from going below zero. With a limit of 10 and 8 bytes held, 2 more fit and 3 do
  // not.
  if (t.body_limit && n > *t.body_limit - std::min(*t.body_limit, t.body.size())) {
    t.too_large = true;
    return 0;
  }
  if (t.reply_limit) {
    long status = 0;
    curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
    const bool refusal = status > 299 && !is_redirect(status);
    // A refusal needs only enough text for a notice, so its cap is the smaller of the two limits.
    // Over the cap, a refusal is cut and kept, while a successful reply or a redirect fails as too
    // large.
    const std::size_t cap = refusal ? std::min(*t.reply_limit, REFUSAL_BYTES) : *t.reply_limit;
    if (n > cap - std::min(cap, t.body.size())) {
      if (!refusal) {
        t.too_large = true;
        return 0;
      }
      // Fills the body exactly up to the cap: with a cap of 100 and 90 bytes held, 10 bytes of
      // this chunk are added. The transfer then ends, and perform returns the cut text with its
      // status.
      t.body.append(data, cap - std::min(cap, t.body.size()));
      t.refusal_cut = true;
      return 0;
    }
  }
  t.body.append(data, n);
  return n;
}

const char* method_name(Method m) {
  switch (m) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
  }
  return "GET";
}

// CR or LF would end the header line and start another, and NUL would cut the C string short. The
// length 3 is given because a view made from the bare literal would stop before the NUL.
bool is_header_safe(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

struct Hop;
struct HopResult;

// The shared part of every copy of an Api: the trusted roots, a DNS cache shared by
// all transfers, and idle handles that keep their connections and TLS sessions for
// reuse (libcurl does not support one connection cache across concurrent threads).
struct Api::Client {
  // PEM text that each transfer reads in place, without a copy, so it must not change while the
  // Client lives.
  std::string roots;
  // When set, this replaces the time limit of each request; see Api::send.
  std::optional<std::chrono::milliseconds> time_limit;
  CURLSH* share = nullptr;
  // One mutex for each kind of data libcurl may lock, indexed by curl_lock_data.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex idle_mutex;
  // Handles not in use, guarded by idle_mutex. A handle is either in here or held by exactly one
  // running perform.
  std::vector<CURL*> idle;

  Client(std::string roots_pem, std::optional<std::chrono::milliseconds> limit)
      : roots(std::move(roots_pem)), time_limit(limit) {
    static std::once_flag once;
    // curl_global_init is run once per process, however many Clients are created, and before the
    // first other libcurl call made here.
    std::call_once(once, [] {
      if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("curl_global_init failed");
    });
    share = curl_share_init();
    if (share == nullptr) fatal("curl_share_init failed");
    // The lock callbacks get this pointer back to find share_locks, so a Client must stay at its
    // address. That is why it cannot be copied.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Client::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
    if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK)
      fatal("cannot share the DNS cache");
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ~Client() {
    // The handles go first: a reset does not detach a handle from the share, and
    // curl_share_cleanup refuses to free a share that is still in use.
    for (CURL* h : idle) curl_easy_cleanup(h);
    curl_share_cleanup(share);
  }

  // The access kind is ignored, so readers also take the mutex exclusively.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Client*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Client*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
  }

  // Takes the handle returned last, or creates one when none is idle. The mutex is released before
  // curl_easy_init, so creating a handle does not hold up other threads. The caller must end with
  // give_back.
  CURL* take() {
    {
      std::lock_guard guard(idle_mutex);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) fatal("curl_easy_init failed");
    return h;
  }

  void give_back(CURL* h) {
    // The reset clears the options, among them pointers to the Transfer and request of the
    // finished perform, but keeps live connections and the TLS session cache. It happens before
    // the handle becomes visible to other threads.
    curl_easy_reset(h);
    std::lock_guard guard(idle_mutex);
    idle.push_back(h);
  }

  std::expected<HopResult, ApiError> perform(const Hop& hop, const Request& request,
                                             std::chrono::milliseconds limit);
};

struct Hop {
  std::string url;
  Method method;
  bool has_body;
  const platform::Secret* token;
};

struct HopResult {
  Reply reply;
  std::string location;  // a redirect's absolute target
};

// Runs one request without following a redirect; the target comes back in location, which is empty
// when there is nothing to follow. It blocks until the transfer ends. The Transfer lives on this
// stack frame, so the handle must be reset by give_back before returning.
std::expected<HopResult, ApiError> Api::Client::perform(const Hop& hop, const Request& request,
                                                        std::chrono::milliseconds limit) {
  CURL* h = take();
  Transfer t;
  t.handle = h;
  t.body_limit = request.body_limit;
  t.reply_limit = request.reply_limit;
  t.sink = request.sink;

  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this, libcurl may use signals for timeouts, which does not work in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Api::send follows redirects itself, because it checks each address and decides anew whether
  // the token goes along.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl reads 0 as no time limit at all, so the smallest value passed is 1 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, limit.count())));
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  // Clears the built-in certificate directory, so that only the roots in the blob count.
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  static const char EMPTY[] = "";
  if (hop.method == Method::Get) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    const bool body = hop.has_body && !request.body.empty();
    // A null pointer here would make libcurl ask a read callback for the data, so an empty body is
    // sent as EMPTY with size 0. The bytes are not copied, and the size is given because they may
    // contain NUL and have no terminator.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                     body ? reinterpret_cast<const char*>(request.body.data()) : EMPTY);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body ? request.body.size() : 0));
    // The POST setup above sends the body; this replaces only the method word in the request line.
    if (hop.method != Method::Post)
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(hop.method));
  }

  curl_slist* headers = nullptr;
  std::string content_type;
  if (hop.has_body)
    content_type = "Content-Type: " + std::string(request.content_type);
  else if (hop.method != Method::Get)
    content_type = "Content-Type:";  // no default form type
  if (!content_type.empty()) headers = curl_slist_append(headers, content_type.c_str());
  if (hop.token != nullptr) {
    std::string authorization = "Authorization: Bearer ";
    authorization += hop.token->expose();
    headers = curl_slist_append(headers, authorization.c_str());
    // curl_slist_append made its own copy, so this one can be overwritten at once. The copy in the
    // list is needed during the transfer and is overwritten after it.
    wipe(authorization);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  std::string location;
  if (code == CURLE_OK && is_redirect(status)) {
    char* redirect = nullptr;
    // libcurl resolves a relative Location against the request's URL. The text belongs to the
    // handle, so it is copied before give_back resets it.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr)
      location = redirect;
  }
  for (curl_slist* s = headers; s != nullptr; s = s->next) wipe(s->data, std::strlen(s->data));
  curl_slist_free_all(headers);
  // Status and location are already copied out, and the body is in t. Giving the handle back here,
  // before the results are sorted out, covers each of the returns below.
  give_back(h);

  // The flags come before the CURLcode because a transfer stopped by a callback also ends with an
  // error code. A refused download or a stopped sink is an answer with a status, not a network
  // error. The empty location keeps send from following anything.
  if (t.refused || t.sink_stopped) return HopResult{Reply{status, {}}, {}};
  if (t.refusal_cut) return HopResult{Reply{status, std::move(t.body)}, {}};
  if (t.too_large)
    return std::unexpected(
        network(t.reply_limit ? "reply larger than expected" : "file larger than expected"));
  if (code != CURLE_OK) {
    return std::unexpected(network(transport_reason(code)));
  }
  return HopResult{Reply{status, std::move(t.body)}, std::move(location)};
}

Api::Api(std::string_view server, ApiOptions options) : base_(server) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  std::string roots =
      options.roots_pem.empty() ? std::string(tls::builtin_roots()) : std::move(options.roots_pem);
  client_ = std::make_shared<Client>(std::move(roots), options.time_limit);
}

// Sends the request and follows redirects until a reply has no location. A Reply is returned for
// refused statuses too, so callers must check the status; errors here mean that no usable answer
// came.
std::expected<Reply, ApiError> Api::send(const Request& request) const {
  if (!is_header_safe(request.content_type))
    return std::unexpected(network("invalid content type"));
  const auto limit = client_->time_limit.value_or(request.time_limit);
  // One deadline covers the whole chain: with a limit of 10 s and a first hop of 4 s, the second
  // hop gets at most about 6 s.
  const auto deadline = Clock::now() + limit;
  Hop hop{base_ + request.target, request.method, request.has_body, request.token};
  // Kept from the first URL for the whole chain. A redirect to another host drops the token, and a
  // later one back to this origin gets it again.
  const auto home = origin_of(hop.url);
  for (std::size_t redirects = 0;; ++redirects) {
    // Asked before each hop, the first included, so a redirect cannot lead to an address the
    // caller refuses.
    if (request.allow_url && !request.allow_url(hop.url))
      return std::unexpected(network("address not allowed: " + hop.url));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(network("operation timed out"));
    auto result = client_->perform(hop, request, left);
    if (!result) return std::unexpected(std::move(result.error()));
    if (result->location.empty()) return std::move(result->reply);
    // Checked only once a further redirect has come in: with a maximum of 2, up to three requests
    // are sent, and a redirect in the third reply is the error.
    if (redirects == MAX_REDIRECTS) return std::unexpected(network("too many redirects"));

    const auto from = origin_of(hop.url);
    const auto to = origin_of(result->location);
    // A target that does not parse has no origin and is refused here as well.
    if (!to || (to->scheme != "http" && to->scheme != "https"))
      return std::unexpected(network("redirect to an unsupported address refused"));
    if (from && from->scheme == "https" && to->scheme != "https")
      return std::unexpected(network("redirect from https to http refused"));
    // The bearer goes only to the origin the request was meant for.
    hop.token = (home && *to == *home) ? request.token : nullptr;
    const long status = result->reply.status;
    // After 303 the next request is a GET without a body. After 301 or 302 this applies only to a
    // POST, so a PUT is repeated as a PUT. After 307 and 308 the method and body stay as they are.
    if (status == 303 || ((status == 301 || status == 302) && hop.method == Method::Post)) {
      hop.method = Method::Get;
      hop.has_body = false;
    }
    hop.url = std::move(result->location);
  }
}

// ---- replies ----

std::string status_line(long status) {
  static constexpr std::pair<long, std::string_view> REASONS[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : REASONS)
    if (code == status) return std::to_string(status) + " " + std::string(reason);
  return std::to_string(status) + " <unknown status code>";
}

// A refusal's text as a notice shows it: its first line, at most NOTICE_CHARS.
std::string notice_text(std::string_view text) {
  text = text::trim(text);
  const auto end = text.find_first_of("\r\n");
  // True when a line break is left after the trim, so text was cut away and the ellipsis is added
  // even to a short line: "busy\r\nretry" becomes "busy" with an ellipsis.
  const bool more = end != std::string_view::npos;
  std::string_view line = text::trim(text.substr(0, end));
  if (text::count_chars(line) <= NOTICE_CHARS && !more) return std::string(line);
  // The limit counts characters, so it is first turned into a byte length; the cut then never
  // splits a character.
  std::string out(line.substr(0, text::prefix_bytes(line, NOTICE_CHARS)));
  out += "\u2026";
  return out;
}

// A body that parses as ErrorBody supplies code and message. Otherwise the code is "http_error"
// and the status goes before the text, as in "502 Bad Gateway: upstream down". unsupported_verdict
// relies on that code to recognise an answer without an ErrorBody.
ApiError refusal(long status, std::string_view text) {
  if (auto body = read_body<ErrorBody>(text))
    return server(notice_text(body->error), notice_text(body->message));
  return server("http_error", status_line(status) + ": " + notice_text(text));
}

// The body is made valid UTF-8 first, so both the parser and the notice text work on clean
// characters. A status outside 200 to 299 becomes a Server error; a 2xx body that does not parse
// as T becomes a Network error.
template <class T>
std::expected<T, ApiError> read_reply(long status, std::string_view body) {
  const std::string text = text::to_valid_utf8(body);
  if (status < 200 || status > 299) return std::unexpected(refusal(status, text));
  auto value = read_body<T>(text);
  if (!value) return std::unexpected(network("bad response body: " + value.error().message));
  return std::move(*value);
}

// The template's body exists only in this source file, so each reply type that other source files
// use needs an instantiation here, or linking fails.
template std::expected<AuthResponse, ApiError> read_reply(long, std::string_view);
template std::expected<HistoryResponse, ApiError> read_reply(long, std::string_view);
template std::expected<Channel, ApiError> read_reply(long, std::string_view);
template std::expected<Profile, ApiError> read_reply(long, std::string_view);
template std::expected<FeedbackListResponse, ApiError> read_reply(long, std::string_view);
template std::expected<Feedback, ApiError> read_reply(long, std::string_view);
template std::expected<ReportCreated, ApiError> read_reply(long, std::string_view);
template std::expected<Attachment, ApiError> read_reply(long, std::string_view);
template std::expected<DebugAudioSaved, ApiError> read_reply(long, std::string_view);

std::expected<Channel, ApiError> read_channel_reply(long status, std::string_view body) {
  return read_reply<Channel>(status, body);
}
std::expected<AuthResponse, ApiError> read_auth_reply(long status, std::string_view body) {
  return read_reply<AuthResponse>(status, body);
}
std::expected<Feedback, ApiError> read_feedback_reply(long status, std::string_view body) {
  return read_reply<Feedback>(status, body);
}

// A 404 or 405 without an ErrorBody is taken to mean that the server has no such endpoint. When
// the server names its own code, such as "not_found", the error passes through unchanged.
ApiError unsupported_verdict(long status, ApiError error) {
  const auto* refused = std::get_if<ApiError::Server>(&error.reason);
  if ((status == 404 || status == 405) && refused != nullptr && refused->code == "http_error")
    return server("unsupported", "the server does not support this yet (it needs an update)");
  return error;
}

std::string error_text(const ApiError& error) {
  if (const auto* s = std::get_if<ApiError::Server>(&error.reason))
    return s->message + " (" + s->code + ")";
  return "cannot reach server: " + std::get<ApiError::Network>(error.reason).text;
}

// Known codes get a fixed sentence. For other codes the server's message is shown with its first
// character in upper case, or a general sentence when it is empty.
std::string channel_error_text(const ApiError& error) {
  if (const auto* n = std::get_if<ApiError::Network>(&error.reason))
    return "Cannot reach the server: " + n->text;
  const auto& s = std::get<ApiError::Server>(error.reason);
  if (s.code == "not_found") return "That channel is gone.";
  if (s.code == "unauthorized") return "Your session expired. Log in again.";
  if (s.code == "unsupported")
    return "The server needs an update before channels can be added or renamed.";
  if (s.code == "too_many_channels") return "This server has as many channels as it can take.";
  if (s.code == "channel_name_taken") return "Another channel already has that name.";
  if (s.message.empty()) return "The server refused that name.";
  const std::string message = text::to_valid_utf8(s.message);
  const auto first = text::decode_utf8(message, 0);
  const std::size_t len = first ? first->len : 1;
  std::string out;
  // Upper case can be longer than the original ("ß" becomes "SS"), so the result is built in a new
  // string. The root locale keeps "i" turning into "I" whatever language the system uses.
  icu::UnicodeString::fromUTF8(icu::StringPiece(message.data(), static_cast<int32_t>(len)))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  out.append(message, len);
  return out;
}

// Percent-encodes the bytes outside the unreserved set, so a '/' or '?' in the value cannot end
// the segment: "a/b c" becomes "a%2Fb%20c".
std::string path_segment(std::string_view value) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    // char may be signed; without this cast a byte above 0x7F would give a negative index into
    // HEX.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += c;
    } else {
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 0xF];
    }
  }
  // "." and ".." would name another path.
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

// ---- endpoints ----

namespace {

constexpr std::chrono::milliseconds SLOW_LIMIT{30'000};
constexpr std::chrono::milliseconds DOWNLOAD_TIME_LIMIT{60'000};
constexpr std::chrono::milliseconds UPLOAD_LIMIT{120'000};
constexpr std::string_view JSON_TYPE = "application/json";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The Request points at the caller's text and token without copying them. The endpoints therefore
// keep the body in a local variable that lives until call returns.
Request json_request(Method method, std::string target, const platform::Secret* token,
                     std::string_view body, std::chrono::milliseconds limit = DEFAULT_TIME_LIMIT) {
  return Request{.method = method,
                 .target = std::move(target),
                 .token = token,
                 .body = bytes_of(body),
                 .has_body = true,
                 .content_type = JSON_TYPE,
                 .time_limit = limit};
}

// What a reply of each kind can need: a page of history or the feedback list holds many
// records, every other reply one.
template <class T>
constexpr std::size_t reply_cap() {
  if constexpr (std::is_same_v<T, HistoryResponse> || std::is_same_v<T, FeedbackListResponse>)
    return 8u << 20;
  return 1u << 20;
}

// The common path of the endpoints with a typed reply. A transport error returns straight away, as
// there is no status to judge. may_be_unsupported lets a 404 or 405 without an ErrorBody be
// reported as "unsupported".
template <class T>
std::expected<T, ApiError> call(const Api& api, Request request, bool may_be_unsupported) {
  request.reply_limit = reply_cap<T>();
  auto reply = api.send(request);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto result = read_reply<T>(reply->status, reply->body);
  if (!result && may_be_unsupported)
    return std::unexpected(unsupported_verdict(reply->status, std::move(result.error())));
  return result;
}

template <class Body>
std::string body_text(const Body& body) {
  std::string out;
  write_body(out, body);
  return out;
}

// Overwrites a written body that holds a password once it is sent.
struct WipedText {
  std::string text;
  // Runs when the endpoint function returns, after the transfer has finished reading the text. It
  // also works for the const locals below, since an object is no longer const inside its
  // destructor.
  ~WipedText() { wipe(text); }
};

}  // namespace

std::expected<AuthResponse, ApiError> login(const Api& api, const LoginRequest& body) {
  // Must be a named local: the request refers to its bytes until call returns.
  const WipedText text{body_text(body)};
  return call<AuthResponse>(api, json_request(Method::Post, "/login", nullptr, text.text), false);
}

std::expected<AuthResponse, ApiError> register_account(const Api& api,
                                                       const RegisterRequest& body) {
  const WipedText text{body_text(body)};
  return call<AuthResponse>(api, json_request(Method::Post, "/register", nullptr, text.text),
                            false);
}

std::expected<HistoryResponse, ApiError> history(const Api& api, const platform::Secret& token,
                                                 ChannelId channel,
                                                 std::optional<MessageId> before) {
  // Asks for at most 50 messages. Channel 7 with before 120 gives
  // "/channels/7/messages?limit=50&before=120"; without before, that parameter is left out.
  std::string target = "/channels/" + std::to_string(channel.value) + "/messages?limit=50";
  if (before) target += "&before=" + std::to_string(before->value);
  return call<HistoryResponse>(
      api, Request{.method = Method::Get, .target = std::move(target), .token = &token}, false);
}

std::expected<Channel, ApiError> create_channel(const Api& api, const platform::Secret& token,
                                                const NewChannel& body) {
  const std::string text = body_text(body);
  return call<Channel>(api, json_request(Method::Post, "/channels", &token, text), true);
}

std::expected<Channel, ApiError> rename_channel(const Api& api, const platform::Secret& token,
                                                ChannelId channel, const RenameChannel& body) {
  const std::string text = body_text(body);
  return call<Channel>(
      api, json_request(Method::Patch, "/channels/" + std::to_string(channel.value), &token, text),
      true);
}

std::expected<Profile, ApiError> update_profile(const Api& api, const platform::Secret& token,
                                                const ProfileUpdate& body) {
  const std::string text = body_text(body);
  // Gets SLOW_LIMIT, 30 s for the whole exchange, in place of the default limit.
  return call<Profile>(api, json_request(Method::Put, "/profile", &token, text, SLOW_LIMIT), true);
}

std::expected<FeedbackListResponse, ApiError> list_feedback(const Api& api,
                                                            const platform::Secret& token) {
  return call<FeedbackListResponse>(
      api, Request{.method = Method::Get, .target = "/feedback", .token = &token}, false);
}

std::expected<Feedback, ApiError> post_feedback(const Api& api, const platform::Secret& token,
                                                const NewFeedback& body) {
  const std::string text = body_text(body);
  return call<Feedback>(api, json_request(Method::Post, "/feedback", &token, text), false);
}

std::expected<Feedback, ApiError> vote_feedback(const Api& api, const platform::Secret& token,
                                                std::int64_t feedback_id) {
  return call<Feedback>(
      api,
      json_request(Method::Post, "/feedback/" + std::to_string(feedback_id) + "/vote", &token,
                   EMPTY_OBJECT_BODY),
      false);
}

std::expected<ReportCreated, ApiError> send_report(const Api& api, const platform::Secret& token,
                                                   const NewReport& report) {
  const std::string text = body_text(report);
  return call<ReportCreated>(api, json_request(Method::Post, "/reports", &token, text, SLOW_LIMIT),
                             true);
}

std::expected<Attachment, ApiError> upload(const Api& api, const platform::Secret& token,
                                           std::optional<std::string_view> file_name,
                                           std::span<const std::uint8_t> bytes,
                                           std::string_view mime) {
  std::string target = "/upload";
  // Encoding keeps a '&' or '=' in the name from being read as another parameter. Without a name
  // the query is left out entirely.
  if (file_name) target += "?name=" + form_encode(*file_name);
  return call<Attachment>(api,
                          Request{.method = Method::Post,
                                  .target = std::move(target),
                                  .token = &token,
                                  .body = bytes,
                                  .has_body = true,
                                  .content_type = mime,
                                  .time_limit = UPLOAD_LIMIT},
                          true);
}

std::expected<DebugAudioSaved, ApiError> upload_debug_audio(const Api& api,
                                                            const platform::Secret& token,
                                                            std::string_view reason,
                                                            std::span<const std::uint8_t> wav) {
  // The recording is sent as it is from the caller's buffer, which must stay unchanged until this
  // returns.
  return call<DebugAudioSaved>(api,
                               Request{.method = Method::Post,
                                       .target = "/debug/audio?reason=" + form_encode(reason),
                                       .token = &token,
                                       .body = wav,
                                       .has_body = true,
                                       .content_type = "audio/wav",
                                       .time_limit = UPLOAD_LIMIT},
                               true);
}

// Setting body_limit makes the callbacks stop early on a refused status or a file above the limit.
// The file is held in memory in full before it is returned.
std::expected<std::vector<std::uint8_t>, ApiError> download_file(const Api& api,
                                                                 const AttachmentId& id,
                                                                 std::size_t limit) {
  auto reply = api.send(Request{.method = Method::Get,
                                .target = "/files/" + path_segment(id.value),
                                .time_limit = DOWNLOAD_TIME_LIMIT,
                                .body_limit = limit});
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The transfer stopped at the headers of the refusal, so there is no text to quote and the
  // message is only the status line, such as "404 Not Found".
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected(server("http_error", status_line(reply->status)));
  return std::vector<std::uint8_t>(reply->body.begin(), reply->body.end());
}

}  // namespace zarnu::net::api
