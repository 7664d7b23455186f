// Reading a 1 MB server frame (a "ready" with 2,000 users): the field-list reader
// straight from the text, the generic value reader, and nlohmann::json::parse of the
// same text for comparison; wall time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/fields.hpp"
#include "ready_frame.hpp"

namespace bench_ready {

namespace json = zarnu::json;

struct User {
  std::int64_t id = 0;
  std::string username;
};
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

void BM_BufferedThenFields(benchmark::State& state) {
  const std::string& text = frame();
  for (auto _ : state) {
    auto v = json::from_text<json::BufferedContent>(text);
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

}  // namespace bench_ready
