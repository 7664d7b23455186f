// A generated server frame of about 1 MB: a "ready" with 2,000 users and profiles. It is
// written into one buffer reserved up front: freeing the smaller ones a growing buffer
// leaves behind would raise glibc's trim threshold for every parse that follows.
#pragma once

#include <random>
#include <string>

#include "json/writer.hpp"

inline std::string make_ready_frame() {
  namespace json = zarnu::json;
  std::mt19937 rng(1);
  auto word = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + rng() % 26));
    return s;
  };
  json::Writer w(json::Style::Compact, std::size_t{1} << 21);
  w.begin_object().key("t").string("ready").key("d").begin_object();
  w.key("proto_version").unsigned_integer(2);
  w.key("me").begin_object().key("id").integer(1).key("username").string("me").end_object();
  auto users = [&](int n) {
    w.begin_array();
    for (int i = 0; i < n; ++i)
      w.begin_object().key("id").integer(1000 + i).key("username").string(word(10)).end_object();
    w.end_array();
  };
  w.key("channels").begin_array();
  for (int i = 0; i < 20; ++i)
    w.begin_object()
        .key("id")
        .integer(i)
        .key("name")
        .string(word(8))
        .key("kind")
        .string(i % 4 ? "text" : "voice")
        .key("position")
        .integer(i)
        .end_object();
  w.end_array();
  w.key("online");
  users(300);
  w.key("users");
  users(2000);
  w.key("activities").begin_array();
  for (int i = 0; i < 600; ++i)
    w.begin_object()
        .key("user")
        .integer(1000 + i)
        .key("name")
        .string(word(30) + " \xc3\xa9")
        .end_object();
  w.end_array();
  w.key("upload_types").begin_array().string("image/png").string("audio/ogg").end_array();
  w.key("message_edits").boolean(true);
  w.key("profiles").begin_array();
  for (int i = 0; i < 2000; ++i) {
    w.begin_object().key("user").integer(1000 + i).key("avatar").string(word(32));
    w.key("status")
        .string(word(300) + " \\ \"quoted\" \xf0\x9f\x98\x80")
        .key("accent")
        .string("#ff8800");
    w.key("future_key").begin_array().integer(1).null().end_array().end_object();
  }
  w.end_array();
  w.end_object().end_object();
  return w.take();
}
