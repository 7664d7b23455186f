// Fuzzes the JSON reader: the generic value reader, the skipper and the field-list
// reader on both paths must agree with each other and never crash.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.hpp"

namespace fuzz_records {

namespace json = zarnu::json;

struct Inner {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::uint32_t> n;
};
constexpr auto json_schema(std::type_identity<Inner>) {
  return json::schema<Inner>("struct Inner", json::Form::Record, json::required("id", &Inner::id),
                             json::required("name", &Inner::name), json::optional("n", &Inner::n));
}

struct Outer {
  std::uint32_t v = 0;
  std::vector<Inner> items;
  std::optional<std::vector<std::int64_t>> ids;
  bool flag = false;
  double x = 0;
};
constexpr auto json_schema(std::type_identity<Outer>) {
  return json::schema<Outer>(
      "struct variant Outer", json::Form::ObjectOnly, json::required("v", &Outer::v),
      json::defaulted("items", &Outer::items), json::optional("ids", &Outer::ids),
      json::defaulted("flag", &Outer::flag), json::defaulted("x", &Outer::x));
}

}  // namespace fuzz_records

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = zarnu::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::from_text<json::BufferedContent>(text);

  // Skipping accepts at least what the value reader accepts.
  json::Reader skipper(text);
  const bool skipped = skipper.skip_value() && skipper.finish();
  if (value && !skipped) std::abort();

  if (value) {
    // What the writer gives back reads as the same value.
    for (auto style : {json::Style::Compact, json::Style::Pretty}) {
      json::Writer w(style);
      w.value(*value);
      auto again = json::from_text<json::BufferedContent>(w.text());
      if (!again || !(*again == *value)) {
        // NaN never occurs; -0.0 == 0.0 compares equal, which is fine here.
        std::abort();
      }
    }
    // The record reader accepts the same on both paths when nothing is nested deeply.
    auto direct = json::from_text<fuzz_records::Outer>(text);
    json::BufferedContent copy = *value;
    auto buffered = json::from_buffered<fuzz_records::Outer>(copy);
    if (buffered && !direct) std::abort();
  }
  return 0;
}
