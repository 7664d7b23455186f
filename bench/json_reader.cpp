// Reading a 1 MB server frame (a "ready" with 2,000 users): the field-list reader
// straight from the text, the generic value reader, and nlohmann::json::parse of the
// same text for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/fields.hpp"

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

std::string make_frame() {
  std::mt19937 rng(1);
  auto word = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + rng() % 26));
    return s;
  };
  json::Writer w;
  w.begin_object().key("t").string("ready").key("d").begin_object();
  w.key("proto_version").unsigned_integer(2);
  w.key("me").begin_object().key("id").integer(1).key("username").string("me").end_object();
  auto users = [&](int n) {
    w.begin_array();
    for (int i = 0; i < n; ++i)
      w.begin_object().key("id").integer(1000 + i).key("username").string(word(10)).end_object();
    w.end_array();
  };
  w.key("online");
  users(300);
  w.key("users");
  users(2000);
  w.key("activities").begin_array();
  for (int i = 0; i < 600; ++i)
    w.begin_object().key("user").integer(1000 + i).key("name").string(word(30) + " \xc3\xa9").end_object();
  w.end_array();
  w.key("upload_types").begin_array().string("image/png").string("audio/ogg").end_array();
  w.key("message_edits").boolean(true);
  w.key("profiles").begin_array();
  for (int i = 0; i < 2000; ++i) {
    w.begin_object().key("user").integer(1000 + i).key("avatar").string(word(32));
    w.key("status").string(word(300) + " \\ \"quoted\" \xf0\x9f\x98\x80").key("accent").string("#ff8800");
    w.key("future_key").begin_array().integer(1).null().end_array().end_object();
  }
  w.end_array();
  w.end_object().end_object();
  return w.take();
}

const std::string& frame() {
  static const std::string f = make_frame();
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
        if (!v) state.SkipWithError(v.error().message.c_str());
        else ready = std::move(*v);
      } else {
        (void)r.skip_value();
      }
    }
    benchmark::DoNotOptimize(ready);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(fmt::format("{} bytes", text.size()));
}
BENCHMARK(BM_FieldListReader);

void BM_BufferedContent(benchmark::State& state) {
  const std::string& text = frame();
  for (auto _ : state) {
    auto v = json::from_text<json::BufferedContent>(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BufferedContent);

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
BENCHMARK(BM_BufferedThenFields);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = frame();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace bench_ready
