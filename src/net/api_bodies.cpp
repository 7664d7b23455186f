/*
 * Turns request records into the JSON text of a request body, and query values into form encoding.
 * Each `write_body` overload hands `append_object` a callback that writes the keys, so they come
 * out in the order of its calls. The object is appended to `out`, and what `out` already held
 * stays in front. The report is the exception: its own type serializes it.
 */
#include "net/api_bodies.hpp"

namespace zarnu::net::api {

namespace {

// Writes one compact object through `fill` and appends it to `out`.
template <class Fill>
void append_object(std::string& out, Fill&& fill) {
  json::Writer w(json::Style::Compact);
  w.begin_object();
  fill(w);
  w.end_object();
  out += w.text();
}

}  // namespace

void write_body(std::string& out, const LoginRequest& body) {
  append_object(out, [&](json::Writer& w) {
    w.key("username").string(body.username);
    // `expose` hands over the plain password, so from here on `out` holds it as readable text and
    // must not reach a log.
    w.key("password").string(body.password.expose());
  });
}

void write_body(std::string& out, const RegisterRequest& body) {
  append_object(out, [&](json::Writer& w) {
    w.key("invite_code").string(body.invite_code);
    w.key("username").string(body.username);
    w.key("password").string(body.password.expose());
  });
}

void write_body(std::string& out, const NewChannel& body) {
  append_object(out, [&](json::Writer& w) {
    w.key("name").string(body.name);
    w.key("kind");
    json::write(w, body.kind);
  });
}

void write_body(std::string& out, const RenameChannel& body) {
  append_object(out, [&](json::Writer& w) { w.key("name").string(body.name); });
}

void write_body(std::string& out, const ProfileUpdate& body) {
  append_object(out, [&](json::Writer& w) {
    w.key("avatar");
    // With avatar and accent both none and the status "hi", the result is
    // {"avatar":null,"status":"hi"}.
    if (body.avatar)
      w.string(*body.avatar);
    else
      w.null();
    w.key("status").string(body.status);
    if (body.accent) w.key("accent").string(*body.accent);
  });
}

void write_body(std::string& out, const NewFeedback& body) {
  append_object(out, [&](json::Writer& w) {
    w.key("kind");
    json::write(w, body.kind);
    w.key("title").string(body.title);
    w.key("body").string(body.body);
    w.key("client_version").string(body.client_version);
  });
}

void write_body(std::string& out, const NewReport& body) {
  out += NewReport::serialize(body);
}

std::string form_encode(std::string_view value) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // Where `char` is signed, a byte such as 0xC3 is negative, and `b >> 4` would index before the
    // start of HEX.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' ||
        b == '-' || b == '.' || b == '_') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high half comes first: '/' is 0x2F, which gives "%2F".
      out += HEX[b >> 4];
      out += HEX[b & 0xF];
    }
  }
  return out;
}

}  // namespace zarnu::net::api
