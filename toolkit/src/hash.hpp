#pragma once
// Content hashes of the toolkit's widgets (see Widget::content_hash): the widget's type and
// props mixed with its children's hashes; 0 when a child's is unknown.

#include <toolkit/element.hpp>
#include <toolkit/widget.hpp>

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>

namespace toolkit::core {

class Hasher {
 public:
  // The type by its address: hashes need to agree within the process only, and
  // type_info::hash_code() hashes the type's name on every call.
  explicit Hasher(const std::type_info& type) : h_(mix(reinterpret_cast<std::uintptr_t>(&type))) {}

  // A multiply per value, one full mix at the end.
  Hasher& add(std::uint64_t v) {
    h_ = (h_ ^ v) * 0x100000001b3ULL + 0x9e3779b97f4a7c15ULL;
    return *this;
  }
  Hasher& add(int v) { return add(static_cast<std::uint64_t>(static_cast<std::int64_t>(v))); }
  Hasher& add(bool v) { return add(std::uint64_t{v ? 1u : 2u}); }
  Hasher& add(float v) { return add(std::uint64_t{std::bit_cast<std::uint32_t>(v + 0.0f)}); }
  Hasher& add(std::string_view s) {
    add(static_cast<std::uint64_t>(s.size()));
    return add(static_cast<std::uint64_t>(std::hash<std::string_view>{}(s)));
  }
  Hasher& add(const std::string& s) { return add(std::string_view(s)); }
  Hasher& add(Length l) { return add(static_cast<int>(l.kind)).add(int{l.portion}).add(l.px); }
  Hasher& add(const Padding& p) { return add(p.top).add(p.right).add(p.bottom).add(p.left); }
  Hasher& add(Align a) { return add(static_cast<int>(a)); }
  Hasher& add(const Color& c) { return add(c.r).add(c.g).add(c.b).add(c.a); }
  Hasher& add(const Border& b) { return add(b.width).add(b.color).add(b.radius); }
  Hasher& add(const Font& f) { return add(static_cast<int>(f.family)).add(f.name).add(f.bold); }
  Hasher& add(const LineHeight& l) { return add(l.relative).add(l.value); }
  template <class T>
  Hasher& add(const std::optional<T>& v) {
    add(v.has_value());
    if (v) add(*v);
    return *this;
  }
  Hasher& child(const Widget& w) {
    const std::uint64_t h = w.content_hash();
    if (h == 0) unknown_ = true;
    return add(h);
  }
  Hasher& children(std::span<const WidgetPtr> ws) {
    add(static_cast<std::uint64_t>(ws.size()));
    for (const auto& w : ws) child(*w);
    return *this;
  }
  std::uint64_t done() const {
    if (unknown_) return 0;
    const std::uint64_t h = mix(h_);
    return h == 0 ? 1 : h;
  }

 private:
  static std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }

  std::uint64_t h_;
  bool unknown_ = false;
};

}  // namespace toolkit::core
