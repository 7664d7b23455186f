// Reading a 1 MB server frame (a "ready" with 2,000 users): the field-list reader
// straight from the text, the generic value reader, and nlohmann::json::parse of the
// same text for comparison; wall time. BM_ReadyBothOrders reads the frame as a ServerMsg
// with its tag first and with its content first, interleaved with nlohmann::json::parse,
// and prints each order's speed as a multiple of nlohmann's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/fields.hpp"
#include "net/proto/server_msg.hpp"
#include "ready_frame.hpp"

namespace bench_ready {

namespace json = zarnu::json;

struct User {
  std::int64_t id = 0;
  std::string username;
};
// The empty std::type_identity<User> argument carries only the type. As User belongs to
// bench_ready, argument-dependent lookup finds this overload from a template in another namespace,
// so a schema has to stand in its type's own namespace.
constexpr auto json_schema(std::type_identity<User>) {
  return json::schema<User>("struct User", json::Form::Record, json::required("id", &User::id),
                            json::required("username", &User::username));
}

struct Profile {
  std::int64_t user = 0;
  std::optional<std::string> avatar;
  std::string status;
  std::optional<std::string> accent;
};
constexpr auto json_schema(std::type_identity<Profile>) {
  return json::schema<Profile>(
      "struct Profile", json::Form::Record, json::required("user", &Profile::user),
      json::optional("avatar", &Profile::avatar), json::defaulted("status", &Profile::status),
      json::optional("accent", &Profile::accent));
}

struct Activity {
  std::int64_t user = 0;
  std::string name;
};
constexpr auto json_schema(std::type_identity<Activity>) {
  return json::schema<Activity>("struct UserActivity", json::Form::Record,
                                json::required("user", &Activity::user),
                                json::required("name", &Activity::name));
}

// The content under "d". In the schema below, json::optional goes with std::optional members and
// json::defaulted with plain ones; a field added here needs an entry there to be read.
struct Ready {
  std::uint32_t proto_version = 0;
  User me;
  std::vector<User> online;
  std::vector<User> users;
  std::optional<std::vector<Activity>> activities;
  std::vector<std::string> upload_types;
  bool message_edits = false;
  std::optional<std::vector<Profile>> profiles;
};
constexpr auto json_schema(std::type_identity<Ready>) {
  return json::schema<Ready>(
      "struct variant ServerMsg::Ready", json::Form::ObjectOnly,
      json::required("proto_version", &Ready::proto_version), json::required("me", &Ready::me),
      json::required("online", &Ready::online), json::defaulted("users", &Ready::users),
      json::optional("activities", &Ready::activities),
      json::defaulted("upload_types", &Ready::upload_types),
      json::defaulted("message_edits", &Ready::message_edits),
      json::optional("profiles", &Ready::profiles));
}

// Built once, on the first call, and alive until exit, so the benchmarks can hold references to
// it. Each of them calls this before its loop, which keeps the making of the frame out of the
// timings.
const std::string& frame() {
  static const std::string f = make_ready_frame();
  return f;
}

void BM_FieldListReader(benchmark::State& state) {
  const std::string& text = frame();
  for (auto _ : state) {
    json::Reader r(text);
    std::string scratch;
    std::optional<Ready> ready;
    (void)r.begin_object();
    for (;;) {
      auto key = r.next_key(scratch);
      if (!key || !*key) break;
      // Picked by name, so the place of "d" among the keys does not matter here. Any other value
      // must still be consumed, or the next next_key would start on it instead of on a key.
      if (**key == "d") {
        auto v = json::read<Ready>(r);
        if (!v)
          state.SkipWithError(v.error().message.c_str());
        else
          ready = std::move(*v);
      } else {
        (void)r.skip_value();
      }
    }
    benchmark::DoNotOptimize(ready);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(fmt::format("{} bytes", text.size()));
}
BENCHMARK(BM_FieldListReader)->UseRealTime();

void BM_BufferedContent(benchmark::State& state) {
  const std::string& text = frame();
  for (auto _ : state) {
    auto v = json::from_text<json::BufferedContent>(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BufferedContent)->UseRealTime();

// Two steps over one text: the generic value first, then the struct from its "d" part.
// BM_BufferedContent stops after the first step, so the difference between them is the cost of
// from_buffered.
void BM_BufferedThenFields(benchmark::State& state) {
  const std::string& text = frame();
  for (auto _ : state) {
    auto v = json::from_text<json::BufferedContent>(text);
    // Taken by position: index 1 is "d" because the frame starts with "t". The reference points
    // into v, so v has to stay alive until from_buffered is done.
    auto& d = v->as<json::Object>()[1].second;
    auto ready = json::from_buffered<Ready>(d);
    benchmark::DoNotOptimize(ready);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BufferedThenFields)->UseRealTime();

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = frame();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse)->UseRealTime();

// The same frame with "d" before "t".
const std::string& content_first_frame() {
  static const std::string f = [] {
    const std::string& t = frame();
    constexpr std::string_view HEAD = R"({"t":"ready","d":)";
    std::string out;
    // The result is exactly as long as the frame: 5 characters before the content and 13 after it
    // replace the 17 of HEAD and the closing brace. One allocation is enough.
    out.reserve(t.size() + 16);
    out.append(R"({"d":)");
    // HEAD serves for its length alone and is not compared with the text, so the frame must begin
    // with those 17 characters and end in one brace. For {"t":"ready","d":{}}, 20 characters, this
    // copies 20 - 17 - 1 = 2 from index 17, the inner {}.
    out.append(t, HEAD.size(), t.size() - HEAD.size() - 1);
    out.append(R"(,"t":"ready"})");
    return out;
  }();
  return f;
}

// Each iteration parses with all three, the one to start rotating, so that each sees the
// same machine; the counters are each one's mean time and nlohmann's time over ours.
void BM_ReadyBothOrders(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string& tag_first = frame();
  const std::string& content_first = content_first_frame();
  auto ours = [](const std::string& text) {
    auto m = zarnu::net::proto::ServerMsg::deserialize(text);
    benchmark::DoNotOptimize(m);
    return m.has_value();
  };
  auto reference = [&] {
    auto v = nlohmann::json::parse(tag_first);
    benchmark::DoNotOptimize(v);
    return true;
  };
  // Indexed by who: 0 is our reader with the tag first, 1 ours with the content first, 2 nlohmann.
  // ms() and the counters below rely on the same numbering.
  Clock::duration total[3]{};
  auto run = [&](int who) {
    const auto start = Clock::now();
    const bool ok = who == 0 ? ours(tag_first) : who == 1 ? ours(content_first) : reference();
    total[who] += Clock::now() - start;
    return ok;
  };
  int first = 0;
  for (auto _ : state) {
    // first = 0 runs 0, 1, 2; first = 1 runs 1, 2, 0; first = 2 runs 2, 0, 1, so over three
    // iterations each parser takes each place once.
    for (int k = 0; k < 3; ++k) {
      if (!run((first + k) % 3)) {
        // SkipWithError does not leave a range-for loop by itself; the return does, and it also
        // passes over the divisions below.
        state.SkipWithError("the frame did not read");
        return;
      }
    }
    first = (first + 1) % 3;
  }
  const double n = static_cast<double>(state.iterations());
  auto ms = [&](int who) {
    return std::chrono::duration<double, std::milli>(total[who]).count() / n;
  };
  state.counters["tag_first_ms"] = ms(0);
  state.counters["content_first_ms"] = ms(1);
  state.counters["nlohmann_ms"] = ms(2);
  // Above 1 means ours is faster: 6 ms for nlohmann beside 2 ms for ours gives 3.
  state.counters["tag_first_x_nlohmann"] = ms(2) / ms(0);
  state.counters["content_first_x_nlohmann"] = ms(2) / ms(1);
}
BENCHMARK(BM_ReadyBothOrders)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace bench_ready
