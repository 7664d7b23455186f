/*
 * Renders a client message in two forms: tagged JSON, and a one-line text for diagnostics. Both
 * visit the alternative held in `value`, and one whose type has no JSON schema yields its name
 * alone. The diagnostic text takes field names and member pointers from that same schema.
 */
#include "net/proto/client_msg.hpp"

namespace zarnu::net::proto {

namespace {

template <class T>
constexpr bool HAS_CONTENT = json::HasSchema<T>;

// Recurses through optionals and vectors: an optional holding the numbers 1 and 2 prints as
// Some([1, 2]). Strings come out quoted and escaped.
template <class T>
void debug_value(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    out += fmt::format("{:?}", v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (json::is_optional<T>::value) {
    if (!v) {
      out += "None";
    } else {
      out += "Some(";
      debug_value(out, *v);
      out += ")";
    }
  } else if constexpr (json::is_vector<T>::value) {
    out += "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      debug_value(out, v[i]);
    }
    out += "]";
  } else {
    out += fmt::format("{}", v);
  }
}

}  // namespace

std::string ClientMsg::to_json() const {
  json::Writer w;
  w.begin_object().key("t").string(tag());
  std::visit(
      [&](const auto& content) {
        using T = std::decay_t<decltype(content)>;
        // Without content the "d" key is left out altogether, not written as null.
        if constexpr (HAS_CONTENT<T>) {
          w.key("d");
          json::write_record(w, content);
        }
      },
      value);
  w.end_object();
  return w.take();
}

std::string ClientMsg::diagnostic() const {
  // NAMES must follow the order of the variant's alternatives, since the held index picks the
  // name.
  std::string out(NAMES[value.index()]);
  std::visit(
      [&](const auto& content) {
        using T = std::decay_t<decltype(content)>;
        if constexpr (HAS_CONTENT<T>) {
          constexpr auto sch = json_schema(std::type_identity<T>{});
          out += " {";
          bool first = true;
          json::detail::for_each_field(sch.fields, [&](const auto& f, auto) {
            out += first ? " " : ", ";
            first = false;
            out += f.name;
            out += ": ";
            debug_value(out, content.*(f.member));
          });
          out += " }";
        }
      },
      value);
  return out;
}

}  // namespace zarnu::net::proto
