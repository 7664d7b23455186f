// Reading a 1 MB "ready" frame as a ServerMsg with the default malloc, beside
// nlohmann::json::parse of the same text and simdjson On-Demand reading it into the same
// records. Wall time throughout; allocations (operator new, count and bytes asked for) and
// page faults per parse.
//
// Two settings, both printed with their ratios at the end:
// - warm loop: many parses in one process in interleaved rounds, each round one parse of
//   every reader in an order that turns from round to round, so that all of them see the
//   same machine and the same heap; then the same rounds once more with glibc's trimming
//   turned off (its setting cannot be undone), which shows what the trims cost;
// - fresh process: each sample is a new process that reads the frame from a file into
//   one buffer and parses it once, as a client does with the "ready" of a connection.
// `--warm_rounds=N` sets the rounds of each warm loop (0: none); `--fresh_samples=N` the
// number of fresh processes per reader (0: none).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "net/proto/server_msg.hpp"
#include "ready_frame.hpp"

namespace {

std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_allocated_bytes{0};

}  // namespace

// Counted allocations: every operator new in the process, the libraries' included.
// (g++ takes the replacements' malloc and free for a mismatch with new and delete.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocated_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocated_bytes.fetch_add(n, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
void* operator new(std::size_t n, std::align_val_t a) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_allocated_bytes.fetch_add(n, std::memory_order_relaxed);
  const auto align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return operator new(n, a);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

namespace proto = zarnu::net::proto;
namespace server = zarnu::net::proto::server;
namespace od = simdjson::ondemand;

std::uint64_t page_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_minflt + u.ru_majflt);
}

// ---- simdjson On-Demand into the same records (keys the frame does not use skipped) ----

proto::User sj_user(od::value v) {
  proto::User u;
  for (auto field : v.get_object()) {
    const std::string_view key = field.unescaped_key();
    if (key == "id")
      u.id.value = field.value().get_int64();
    else if (key == "username")
      u.username = std::string_view(field.value().get_string());
  }
  return u;
}

std::vector<proto::User> sj_users(od::value v) {
  std::vector<proto::User> out;
  for (auto item : v.get_array()) out.push_back(sj_user(item.value()));
  return out;
}

std::optional<std::string> sj_optional_string(od::value v) {
  if (v.is_null()) return std::nullopt;
  return std::string(std::string_view(v.get_string()));
}

server::Ready sj_ready(od::value content) {
  server::Ready r;
  for (auto field : content.get_object()) {
    const std::string_view key = field.unescaped_key();
    od::value v = field.value();
    if (key == "proto_version") {
      r.proto_version = static_cast<std::uint32_t>(v.get_uint64());
    } else if (key == "me") {
      r.me = sj_user(v);
    } else if (key == "channels") {
      for (auto item : v.get_array()) {
        proto::Channel c;
        for (auto f : item.get_object()) {
          const std::string_view k = f.unescaped_key();
          if (k == "id")
            c.id.value = f.value().get_int64();
          else if (k == "name")
            c.name = std::string_view(f.value().get_string());
          else if (k == "kind")
            c.kind = std::string_view(f.value().get_string()) == "voice" ? proto::ChannelKind::Voice
                                                                         : proto::ChannelKind::Text;
          else if (k == "position")
            c.position = f.value().get_int64();
        }
        r.channels.push_back(std::move(c));
      }
    } else if (key == "online") {
      r.online = sj_users(v);
    } else if (key == "users") {
      r.users = sj_users(v);
    } else if (key == "activities") {
      r.activities.emplace();
      for (auto item : v.get_array()) {
        proto::UserActivity a;
        for (auto f : item.get_object()) {
          const std::string_view k = f.unescaped_key();
          if (k == "user")
            a.user.value = f.value().get_int64();
          else if (k == "name")
            a.name = std::string_view(f.value().get_string());
        }
        r.activities->push_back(std::move(a));
      }
    } else if (key == "upload_types") {
      for (auto item : v.get_array())
        r.upload_types.emplace_back(std::string_view(item.get_string()));
    } else if (key == "message_edits") {
      r.message_edits = v.get_bool();
    } else if (key == "profiles") {
      r.profiles.emplace();
      for (auto item : v.get_array()) {
        proto::Profile p;
        for (auto f : item.get_object()) {
          const std::string_view k = f.unescaped_key();
          if (k == "user")
            p.user.value = f.value().get_int64();
          else if (k == "avatar")
            p.avatar = sj_optional_string(f.value());
          else if (k == "status")
            p.status = std::string_view(f.value().get_string());
          else if (k == "accent")
            p.accent = sj_optional_string(f.value());
        }
        r.profiles->push_back(std::move(p));
      }
    }
  }
  return r;
}

// {"t":"ready","d":CONTENT}, the tag checked.
server::Ready sj_frame(od::parser& parser, const simdjson::padded_string& frame) {
  od::document doc = parser.iterate(frame);
  server::Ready ready;
  for (auto field : doc.get_object()) {
    const std::string_view key = field.unescaped_key();
    if (key == "t") {
      if (std::string_view(field.value().get_string()) != "ready") std::abort();
    } else if (key == "d") {
      ready = sj_ready(field.value());
    }
  }
  return ready;
}

// ---- the contenders ----

enum class Contender { Ours, OursContentFirst, Nlohmann, Simdjson };
constexpr int CONTENDERS = 4;

constexpr std::string_view NAMES[] = {"ours (tag first)", "ours (content first)",
                                      "nlohmann::json::parse", "simdjson On-Demand"};

const std::string& tag_first() {
  static const std::string f = make_ready_frame();
  return f;
}

// The same frame with "d" before "t", built in one buffer.
const std::string& content_first() {
  static const std::string f = [] {
    const std::string& t = tag_first();
    constexpr std::string_view HEAD = R"({"t":"ready","d":)";
    std::string out;
    out.reserve(t.size() + 16);
    out.append(R"({"d":)");
    out.append(t, HEAD.size(), t.size() - HEAD.size() - 1);
    out.append(R"(,"t":"ready"})");
    return out;
  }();
  return f;
}

const simdjson::padded_string& padded_frame() {
  static const simdjson::padded_string f(tag_first());
  return f;
}

// One parse; the result lives until `done` runs.
template <class Done>
void parse_once(Contender who, std::string_view text, od::parser& parser,
                const simdjson::padded_string& padded, Done&& done) {
  switch (who) {
    case Contender::Ours:
    case Contender::OursContentFirst: {
      auto m = proto::ServerMsg::deserialize(text);
      if (!m) {
        std::fprintf(stderr, "%s\n", m.error().message.c_str());
        std::abort();
      }
      done();
      benchmark::DoNotOptimize(m);
      break;
    }
    case Contender::Nlohmann: {
      auto v = nlohmann::json::parse(text);
      done();
      benchmark::DoNotOptimize(v);
      break;
    }
    case Contender::Simdjson: {
      auto r = sj_frame(parser, padded);
      done();
      benchmark::DoNotOptimize(r);
      break;
    }
  }
}

std::string_view text_of(Contender who) {
  return who == Contender::OursContentFirst ? content_first() : tag_first();
}

struct Figures {
  double ms = 0;
  double allocations = 0;
  double kilobytes = 0;  // allocated
  double faults = 0;
};

// The sample of median time (its counts with it).
Figures median_of(std::vector<Figures> v) {
  std::sort(v.begin(), v.end(), [](const Figures& a, const Figures& b) { return a.ms < b.ms; });
  return v[v.size() / 2];
}

// `rounds` interleaved rounds after a few unkept ones, each reader once per round; the
// median parse of each, and the median of the rounds' nlohmann-over-ours ratios.
void run_warm(int rounds, Figures (&out)[CONTENDERS], double (&round_ratio)[CONTENDERS]) {
  constexpr int WARM_UP = 3;
  od::parser parser;
  const auto& padded = padded_frame();
  std::vector<Figures> got[CONTENDERS];
  std::vector<double> ratios[CONTENDERS];
  for (int r = 0; r < WARM_UP + rounds; ++r) {
    Figures round[CONTENDERS];
    for (int k = 0; k < CONTENDERS; ++k) {
      const auto who = static_cast<Contender>((r + k) % CONTENDERS);
      const auto allocations = g_allocations.load();
      const auto bytes = g_allocated_bytes.load();
      const auto faults = page_faults();
      const auto start = std::chrono::steady_clock::now();
      parse_once(who, text_of(who), parser, padded, [] {});
      const std::chrono::duration<double, std::milli> ms = std::chrono::steady_clock::now() - start;
      round[static_cast<int>(who)] = {ms.count(),
                                      static_cast<double>(g_allocations.load() - allocations),
                                      static_cast<double>(g_allocated_bytes.load() - bytes) / 1024,
                                      static_cast<double>(page_faults() - faults)};
    }
    if (r < WARM_UP) continue;
    const double reference = round[static_cast<int>(Contender::Nlohmann)].ms;
    for (int i = 0; i < CONTENDERS; ++i) {
      got[i].push_back(round[i]);
      ratios[i].push_back(reference / round[i].ms);
    }
  }
  for (int i = 0; i < CONTENDERS; ++i) {
    out[i] = median_of(got[i]);
    std::sort(ratios[i].begin(), ratios[i].end());
    round_ratio[i] = ratios[i][ratios[i].size() / 2];
  }
}

void print_table(std::string_view title, const Figures* f, std::size_t bytes,
                 const double* round_ratio = nullptr) {
  std::printf("\n%.*s\n", static_cast<int>(title.size()), title.data());
  std::printf("  %-22s %10s %9s %13s %9s %13s %12s%s\n", "", "ms/parse", "MB/s", "allocs/parse",
              "KB/parse", "faults/parse", "x nlohmann", round_ratio ? "  per round" : "");
  const double reference = f[static_cast<int>(Contender::Nlohmann)].ms;
  for (int i = 0; i < CONTENDERS; ++i) {
    std::printf("  %-22.*s %10.3f %9.1f %13.0f %9.0f %13.0f %11.2fx",
                static_cast<int>(NAMES[i].size()), NAMES[i].data(), f[i].ms,
                static_cast<double>(bytes) / 1e6 / (f[i].ms / 1e3), f[i].allocations,
                f[i].kilobytes, f[i].faults, reference / f[i].ms);
    if (round_ratio) std::printf(" %10.2fx", round_ratio[i]);
    std::printf("\n");
  }
}

// ---- fresh processes ----

// In a child: the frame from `path` into one buffer, one parse, "ns faults allocations bytes".
int fresh_child(Contender who, const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return 1;
  std::fseek(file, 0, SEEK_END);
  std::string text(static_cast<std::size_t>(std::ftell(file)), '\0');
  std::fseek(file, 0, SEEK_SET);
  if (std::fread(text.data(), 1, text.size(), file) != text.size()) return 1;
  std::fclose(file);
  // simdjson wants padding behind the text; that copy is made before the clock starts.
  od::parser parser;
  const simdjson::padded_string padded =
      who == Contender::Simdjson ? simdjson::padded_string(text) : simdjson::padded_string();
  const auto allocations = g_allocations.load();
  const auto bytes = g_allocated_bytes.load();
  const auto faults = page_faults();
  const auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point end;
  std::uint64_t allocated = 0, allocated_bytes = 0, faulted = 0;
  parse_once(who, text, parser, padded, [&] {
    end = std::chrono::steady_clock::now();
    allocated = g_allocations.load() - allocations;
    allocated_bytes = g_allocated_bytes.load() - bytes;
    faulted = page_faults() - faults;
  });
  std::printf("%lld %llu %llu %llu\n",
              static_cast<long long>(std::chrono::nanoseconds(end - start).count()),
              static_cast<unsigned long long>(faulted), static_cast<unsigned long long>(allocated),
              static_cast<unsigned long long>(allocated_bytes));
  return 0;
}

bool run_fresh(int samples, Figures (&out)[CONTENDERS]) {
  char dir[] = "/tmp/zarnu-bench-XXXXXX";
  if (!mkdtemp(dir)) return false;
  const std::string tag_path = std::string(dir) + "/tag_first.json";
  const std::string content_path = std::string(dir) + "/content_first.json";
  std::ofstream(tag_path, std::ios::binary) << tag_first();
  std::ofstream(content_path, std::ios::binary) << content_first();
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  std::vector<Figures> got[CONTENDERS];
  for (int s = 0; s < samples; ++s) {
    for (int i = 0; i < CONTENDERS; ++i) {
      const std::string& path =
          i == static_cast<int>(Contender::OursContentFirst) ? content_path : tag_path;
      const std::string cmd = fmt::format("'{}' --fresh={} '{}'", exe, i, path);
      std::FILE* p = popen(cmd.c_str(), "r");
      long long ns = 0;
      unsigned long long faults = 0, allocations = 0, bytes = 0;
      const int fields =
          p ? std::fscanf(p, "%lld %llu %llu %llu", &ns, &faults, &allocations, &bytes) : 0;
      if (!p || pclose(p) != 0 || fields != 4) return false;
      got[i].push_back({static_cast<double>(ns) / 1e6, static_cast<double>(allocations),
                        static_cast<double>(bytes) / 1024, static_cast<double>(faults)});
    }
  }
  std::remove(tag_path.c_str());
  std::remove(content_path.c_str());
  rmdir(dir);
  for (int i = 0; i < CONTENDERS; ++i) out[i] = median_of(got[i]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]).starts_with("--fresh="))
    return fresh_child(static_cast<Contender>(std::atoi(argv[1] + 8)), argv[2]);
  int samples = 15;
  int rounds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("--fresh_samples=")) {
      samples = std::atoi(argv[i] + 16);
    } else if (arg.starts_with("--warm_rounds=")) {
      rounds = std::atoi(argv[i] + 14);
    } else {
      std::fprintf(stderr, "usage: %s [--warm_rounds=N] [--fresh_samples=N]\n", argv[0]);
      return 2;
    }
  }
  // Built before any parse, each in one buffer: no freed large blocks precede the runs.
  (void)content_first();
  (void)padded_frame();
  const std::size_t bytes = tag_first().size();
  std::printf("frame: %zu bytes; wall time; default malloc unless said\n", bytes);
  if (rounds > 0) {
    Figures warm[CONTENDERS];
    double ratio[CONTENDERS];
    run_warm(rounds, warm, ratio);
    print_table(fmt::format("warm loop (median of {} interleaved rounds; parse and drop the "
                            "result; per round: median of the rounds' ratios)",
                            rounds),
                warm, bytes, ratio);
    std::fflush(stdout);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    Figures untrimmed[CONTENDERS];
    double untrimmed_ratio[CONTENDERS];
    run_warm(rounds, untrimmed, untrimmed_ratio);
    print_table(
        fmt::format("warm loop, glibc's trimming off (median of {} interleaved rounds)", rounds),
        untrimmed, bytes, untrimmed_ratio);
    std::fflush(stdout);
  }
  // New processes: the trimming setting above does not reach them.
  if (samples > 0) {
    Figures fresh[CONTENDERS];
    if (!run_fresh(samples, fresh)) {
      std::fprintf(stderr, "fresh-process runs failed\n");
      return 1;
    }
    print_table(fmt::format("fresh process (median of {} processes; one parse each)", samples),
                fresh, bytes);
    std::fflush(stdout);
  }
  return 0;
}
