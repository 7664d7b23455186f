// Fuzzes the server-frame reader: never a crash, and a frame whose "t" and "d" are
// swapped reads the same unless it nests deep enough for the buffered path's limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/fields.hpp"
#include "net/proto/server_msg.hpp"

namespace {

namespace json = zarnu::json;

std::size_t depth(const json::BufferedContent& v) {
  if (v.is<json::Array>()) {
    std::size_t d = 0;
    for (const auto& e : v.as<json::Array>()) d = std::max(d, depth(e));
    return d + 1;
  }
  if (v.is<json::Object>()) {
    std::size_t d = 0;
    for (const auto& [k, e] : v.as<json::Object>()) d = std::max(d, depth(e));
    return d + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = zarnu::net::proto::ServerMsg::deserialize(text);

  // Build {"t":tag,"d":content} and {"d":content,"t":tag} from an input object that
  // holds a string "t" and a "d".
  auto value = json::from_text<json::BufferedContent>(text);
  if (!value || !value->is<json::Object>()) return 0;
  const json::BufferedContent* tag = nullptr;
  const json::BufferedContent* content = nullptr;
  for (const auto& [k, v] : value->as<json::Object>()) {
    if (k == "t" && !tag) tag = &v;
    if (k == "d" && !content) content = &v;
  }
  if (!tag || !content || !tag->is<std::string>() || depth(*content) > 100) return 0;
  json::Writer a, b;
  a.begin_object().key("t").value(*tag).key("d").value(*content).end_object();
  b.begin_object().key("d").value(*content).key("t").value(*tag).end_object();
  auto ra = zarnu::net::proto::ServerMsg::deserialize(a.text());
  auto rb = zarnu::net::proto::ServerMsg::deserialize(b.text());
  if (ra.has_value() != rb.has_value()) std::abort();
  if (ra && !(*ra == *rb)) std::abort();
  if (!ra && ra.error().reason != rb.error().reason) {
    // Surplus elements of an array-form record are worded apart on the two paths.
    const bool surplus = ra.error().reason.starts_with("trailing") &&
                         rb.error().reason.starts_with("invalid length");
    if (!surplus) std::abort();
  }
  return 0;
}
