// Declarative reading and writing of records by field lists.
//
// A record type declares its schema next to it, found by argument-dependent lookup:
//
//   struct User { UserId id; std::string username; };
//   constexpr auto json_schema(std::type_identity<User>) {
//     return json::schema<User>("struct User", json::Form::Record,
//                               json::required("id", &User::id),
//                               json::required("username", &User::username));
//   }
//
// Reading (from a Reader or a BufferedSource, which share one pull interface):
// members in any order; members that name no field skipped whatever they hold; a
// repeated field refused ("duplicate field `x`"); after the object the first absent
// required field in declared order refused ("missing field `x`"); absent optional
// fields none, absent defaulted fields keep the record's default member value. A
// Form::Record also reads from an array of its fields in declared order.
//
// Values are read by their C++ type: bool, std::string, the integer types (range
// checked), float/double, std::vector, std::optional (null is none), BufferedContent,
// records with a schema, any type with an ADL `json_read(std::type_identity<T>, Src&)`,
// and types of other libraries through a specialisation of `json::Codec<T>` (static
// `read(Src&)` and `write(Writer&, const T&)`). One field can also be read its own way:
// `read_with<R>(field)` reads it with `R::read<T>(src)` (lenient keys, for instance).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/buffered_source.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace zarnu::json {

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

// Form::Record reads from an object or from an array of its fields; Form::ObjectOnly
// refuses the array form ("invalid type: sequence, expected ...").
enum class Form : std::uint8_t { Record, ObjectOnly };

// The value reader of a field that has none of its own.
struct ByType {};

template <class Owner, class T, class ValueReader = ByType>
struct FieldSpec {
  using owner_type = Owner;
  using value_type = T;
  using reader_type = ValueReader;
  std::string_view name;
  T Owner::*member;
  Presence presence;
  bool omit_if_empty = false;  // writer: leave the key out while the value is empty
};

template <class Owner, class T>
constexpr FieldSpec<Owner, T> required(std::string_view name, T Owner::*member) {
  return {name, member, Presence::Required};
}

template <class Owner, class T>
constexpr FieldSpec<Owner, T> optional(std::string_view name, T Owner::*member) {
  return {name, member, Presence::Optional};
}

template <class Owner, class T>
constexpr FieldSpec<Owner, T> defaulted(std::string_view name, T Owner::*member) {
  return {name, member, Presence::Defaulted};
}

template <class Owner, class T, class R>
constexpr FieldSpec<Owner, T, R> omit_empty(FieldSpec<Owner, T, R> f) {
  f.omit_if_empty = true;
  return f;
}

template <class ValueReader, class Owner, class T>
constexpr FieldSpec<Owner, T, ValueReader> read_with(FieldSpec<Owner, T> f) {
  return {f.name, f.member, f.presence, f.omit_if_empty};
}

// Specialised for types that cannot carry ADL hooks of their own.
template <class T>
struct Codec;

template <class Owner, class... Fs>
struct Schema {
  std::string_view expecting;  // "struct User", named in refusals
  Form form;
  std::tuple<Fs...> fields;
  static constexpr std::size_t size = sizeof...(Fs);
};

template <class Owner, class... Fs>
constexpr Schema<Owner, Fs...> schema(std::string_view expecting, Form form, Fs... fields) {
  static_assert(sizeof...(Fs) <= 64, "at most 64 fields");
  return {expecting, form, std::tuple<Fs...>(fields...)};
}

template <class T>
concept HasSchema = requires {
  json_schema(std::type_identity<T>{});
};

template <class T, class Src>
concept HasCustomRead = requires(Src& src) {
  { json_read(std::type_identity<T>{}, src) } -> std::same_as<Result<T>>;
};

template <class T>
concept HasCustomWrite = requires(Writer& w, const T& v) {
  json_write(w, v);
};

// An enumeration written as a word: `json_words(std::type_identity<E>)` gives the words
// in enumerator order (read as the word, or as {"word": null}).
template <class T>
concept HasWords = std::is_enum_v<T> && requires {
  json_words(std::type_identity<T>{});
};

template <class T, class Src>
concept HasCodecRead = requires(Src& src) {
  { Codec<T>::read(src) } -> std::same_as<Result<T>>;
};

template <class T>
concept HasCodecWrite = requires(Writer& w, const T& v) {
  Codec<T>::write(w, v);
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// The names refusals use for integer types.
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else
    return "u8";
}

template <class T, class Src>
Result<T> read(Src& src);

template <class Src>
Result<std::size_t> read_unit_variant(Src& src, std::span<const std::string_view> words);

// The types read() reads by their schema.
template <class T, class Src>
concept ReadsAsRecord =
    HasSchema<T> && !HasCustomRead<T, Src> && !HasCodecRead<T, Src> && !HasWords<T>;

// Reads a record by its schema into `out`, a value-initialised T.
template <class T, class Src>
Result<void> read_record_into(Src& src, T& out);

namespace detail {

template <class T, class Src>
Result<T> read_integer(Src& src) {
  constexpr std::string_view name = integer_name<T>();
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Number) return std::unexpected(src.invalid_type(name));
  auto n = src.read_number();
  if (!n) return std::unexpected(n.error());
  if (auto* u = std::get_if<std::uint64_t>(&*n)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(*u);
    return std::unexpected(
        src.error(fmt::format("invalid value: integer `{}`, expected {}", *u, name)));
  }
  if (auto* i = std::get_if<std::int64_t>(&*n)) {
    if constexpr (std::is_signed_v<T>) {
      if (*i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(*i);
    }
    return std::unexpected(
        src.error(fmt::format("invalid value: integer `{}`, expected {}", *i, name)));
  }
  return std::unexpected(
      src.error(fmt::format("invalid type: {}, expected {}", describe(*n), name)));
}

template <class T, class Src>
Result<T> read_floating(Src& src) {
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Number)
    return std::unexpected(src.invalid_type(std::is_same_v<T, float> ? "f32" : "f64"));
  auto n = src.read_number();
  if (!n) return std::unexpected(n.error());
  const double d = std::visit([](auto v) { return static_cast<double>(v); }, *n);
  if constexpr (std::is_same_v<T, float>) {
    // Beyond the float range: infinite (a plain conversion would be undefined).
    if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  }
  return static_cast<T>(d);
}

template <class V, class Src>
Result<std::vector<V>> read_list(Src& src) {
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Array) return std::unexpected(src.invalid_type("a sequence"));
  if (auto r = src.begin_array(); !r) return std::unexpected(r.error());
  // From text the list grows as it is read: counting its elements first would pass over
  // it twice, which costs more than the few regrowths (records move cheaply). Buffered
  // content knows its size.
  std::vector<V> out;
  if constexpr (!std::is_same_v<Src, Reader>)
    out.reserve(std::min(src.count_elements(), Reader::RESERVE_LIMIT_BYTES / sizeof(V)));
  for (;;) {
    auto more = src.next_element();
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    if constexpr (ReadsAsRecord<V, Src>) {
      // Read where it stays: no moved-from record per element.
      if (auto r = read_record_into(src, out.emplace_back()); !r) return std::unexpected(r.error());
    } else {
      auto item = json::read<V>(src);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
  }
}

template <class F>
Result<void> read_field(auto& src, auto& out, const F& field) {
  using V = typename F::value_type;
  using R = typename F::reader_type;
  auto value = [&] {
    if constexpr (std::is_same_v<R, ByType>)
      return json::read<V>(src);
    else
      return R::template read<V>(src);
  }();
  if (!value) return std::unexpected(value.error());
  out.*(field.member) = std::move(*value);
  return {};
}

template <class Tuple, class Fn, std::size_t... I>
void for_each_indexed(const Tuple& t, Fn&& fn, std::index_sequence<I...>) {
  (fn(std::get<I>(t), std::integral_constant<std::size_t, I>{}), ...);
}

template <class Tuple, class Fn>
void for_each_field(const Tuple& t, Fn&& fn) {
  for_each_indexed(t, fn, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Settles the fields not met, in declared order; the first absent required one refuses.
template <class T, class S, class Src>
Result<void> settle_absent(Src& src, const S& sch, T& out, std::uint64_t seen) {
  std::optional<Error> err;
  for_each_field(sch.fields, [&](const auto& f, auto index) {
    if (err || (seen >> index) & 1) return;
    if (f.presence == Presence::Required) {
      err = src.error(fmt::format("missing field `{}`", f.name));
    } else if (f.presence == Presence::Optional) {
      using V = typename std::decay_t<decltype(f)>::value_type;
      if constexpr (is_optional<V>::value) out.*(f.member) = std::nullopt;
    }
  });
  if (err) return std::unexpected(*err);
  return {};
}

// The position of the first field named `name`; S::size when none is.
template <class S>
std::size_t field_index(const S& sch, std::string_view name) {
  std::size_t found = S::size;
  for_each_field(sch.fields, [&](const auto& f, auto index) {
    if (found == S::size && f.name == name) found = index;
  });
  return found;
}

// Reads the field at `index` into `out`.
template <class S, class Src, class T>
Result<void> read_field_at(Src& src, const S& sch, T& out, std::size_t index) {
  Result<void> outcome;
  for_each_field(sch.fields, [&](const auto& f, auto i) {
    if (i == index) outcome = read_field(src, out, f);
  });
  return outcome;
}

template <class S>
std::string_view field_name(const S& sch, std::size_t index) {
  std::string_view name;
  for_each_field(sch.fields, [&](const auto& f, auto i) {
    if (i == index) name = f.name;
  });
  return name;
}

template <class T, class S, class Src>
Result<void> read_object_form(Src& src, const S& sch, T& out) {
  if (auto r = src.begin_object(); !r) return std::unexpected(r.error());
  std::uint64_t seen = 0;
  std::string scratch;
  for (;;) {
    auto key = src.next_key(scratch);
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    const std::size_t index = field_index(sch, **key);
    if (index == S::size) {
      if (auto r = src.skip_value(); !r) return std::unexpected(r.error());
      continue;
    }
    if ((seen >> index) & 1)
      return std::unexpected(
          src.error(fmt::format("duplicate field `{}`", field_name(sch, index))));
    seen |= std::uint64_t{1} << index;
    if (auto r = read_field_at(src, sch, out, index); !r) return std::unexpected(r.error());
  }
  return settle_absent(src, sch, out, seen);
}

template <class T, class S, class Src>
Result<void> read_array_form(Src& src, const S& sch, T& out) {
  if (auto r = src.begin_array(); !r) return std::unexpected(r.error());
  std::optional<Error> err;
  std::optional<std::size_t> ended;  // number of elements, once the array closed early
  for_each_field(sch.fields, [&](const auto& f, auto index) {
    if (err) return;
    if (!ended) {
      auto more = src.next_element();
      if (!more) {
        err = more.error();
        return;
      }
      if (*more) {
        if (auto r = read_field(src, out, f); !r) err = r.error();
        return;
      }
      ended = index;
    }
    if (f.presence == Presence::Required) {
      err = src.error(fmt::format("invalid length {}, expected {} with {} {}", *ended,
                                  sch.expecting, S::size, S::size == 1 ? "element" : "elements"));
    } else if (f.presence == Presence::Optional) {
      using V = typename std::decay_t<decltype(f)>::value_type;
      if constexpr (is_optional<V>::value) out.*(f.member) = std::nullopt;
    }
  });
  if (err) return std::unexpected(*err);
  if (!ended) return src.end_sequence_exact(S::size);
  return {};
}

}  // namespace detail

template <class T, class Src>
Result<void> read_record_into(Src& src, T& out) {
  constexpr auto sch = json_schema(std::type_identity<T>{});
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::Object) return detail::read_object_form(src, sch, out);
  if (*kind == Kind::Array && sch.form == Form::Record)
    return detail::read_array_form(src, sch, out);
  return std::unexpected(src.invalid_type(sch.expecting));
}

// Reads a record by its schema from the value at the source.
template <class T, class Src>
Result<T> read_record(Src& src) {
  Result<T> out{std::in_place};
  if (auto r = read_record_into(src, *out); !r) return std::unexpected(r.error());
  return out;
}

template <class T, class Src>
Result<T> read(Src& src) {
  if constexpr (HasCustomRead<T, Src>) {
    return json_read(std::type_identity<T>{}, src);
  } else if constexpr (HasCodecRead<T, Src>) {
    return Codec<T>::read(src);
  } else if constexpr (HasWords<T>) {
    auto index = read_unit_variant(src, json_words(std::type_identity<T>{}));
    if (!index) return std::unexpected(index.error());
    return static_cast<T>(*index);
  } else if constexpr (HasSchema<T>) {
    return read_record<T>(src);
  } else if constexpr (std::is_same_v<T, bool>) {
    auto kind = src.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::Bool) return std::unexpected(src.invalid_type("a boolean"));
    return src.read_bool();
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto kind = src.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != Kind::String) return std::unexpected(src.invalid_type("a string"));
    return src.read_string();
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer<T>(src);
  } else if constexpr (std::is_floating_point_v<T>) {
    return detail::read_floating<T>(src);
  } else if constexpr (std::is_same_v<T, BufferedContent>) {
    return src.read_value();
  } else if constexpr (is_optional<T>::value) {
    auto kind = src.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::Null) {
      if (auto r = src.read_null(); !r) return std::unexpected(r.error());
      return T(std::nullopt);
    }
    auto inner = json::read<typename T::value_type>(src);
    if (!inner) return std::unexpected(inner.error());
    return T(std::move(*inner));
  } else if constexpr (is_vector<T>::value) {
    return detail::read_list<typename T::value_type>(src);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading for this type");
  }
}

// Reads a whole text as one T: the value, then nothing but white space.
template <class T>
Result<T> from_text(std::string_view text) {
  Reader reader(text);
  auto value = json::read<T>(reader);
  if (!value) return value;
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return value;
}

// Reads a T from a BufferedContent, which it uses up.
template <class T>
Result<T> from_buffered(BufferedContent& value) {
  BufferedSource source(value);
  return json::read<T>(source);
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_one_of(std::span<const std::string_view> words);

// A unit variant named by a word: the string itself, or an object with that word as
// its only key and null as its value. Gives the word's index.
template <class Src>
Result<std::size_t> read_unit_variant(Src& src, std::span<const std::string_view> words) {
  auto find = [&](std::string_view w) -> Result<std::size_t> {
    for (std::size_t i = 0; i < words.size(); ++i)
      if (words[i] == w) return i;
    return std::unexpected(
        src.error(fmt::format("unknown variant, expected {}", expected_one_of(words))));
  };
  auto kind = src.peek();
  if (!kind) return std::unexpected(kind.error());
  std::string scratch;
  if (*kind == Kind::String) {
    auto s = src.read_string(scratch);
    if (!s) return std::unexpected(s.error());
    return find(*s);
  }
  if (*kind != Kind::Object) return std::unexpected(src.invalid_type("enum"));
  if (auto r = src.begin_object(); !r) return std::unexpected(r.error());
  auto key = src.next_key(scratch);
  if (!key) return std::unexpected(key.error());
  if (!*key)
    return std::unexpected(src.error("invalid value: map, expected map with a single key"));
  auto index = find(**key);
  if (!index) return index;
  auto vk = src.peek();
  if (!vk) return std::unexpected(vk.error());
  if (*vk != Kind::Null) return std::unexpected(src.invalid_type("unit variant"));
  if (auto r = src.read_null(); !r) return std::unexpected(r.error());
  auto end = src.next_key(scratch);
  if (!end) return std::unexpected(end.error());
  if (*end) return std::unexpected(src.error("invalid value: map, expected map with a single key"));
  return index;
}

// A field read leniently: its value is first read whole as any JSON value (so only
// broken JSON fails), then converted; a value that does not convert gives `Default`.
template <auto Default>
struct Lenient {
  template <class V, class Src>
  static Result<V> read(Src& src) {
    auto value = src.read_value();
    if (!value) return std::unexpected(value.error());
    BufferedSource buffered(*value);
    auto converted = json::read<V>(buffered);
    if (!converted) return V(Default);
    return converted;
  }
};

// ---- writing ----

template <class T>
void write(Writer& w, const T& value);

namespace detail {

// What `omit_empty` leaves out: none, an empty list or text, false.
template <class V>
bool is_empty_value(const V& v) {
  if constexpr (std::is_same_v<V, bool>)
    return !v;
  else if constexpr (is_optional<V>::value)
    return !v.has_value();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return false;
}

}  // namespace detail

// Writes a record as an object with its fields in declared order.
template <class T>
void write_record(Writer& w, const T& value) {
  constexpr auto sch = json_schema(std::type_identity<T>{});
  w.begin_object();
  detail::for_each_field(sch.fields, [&](const auto& f, auto) {
    const auto& v = value.*(f.member);
    if (f.omit_if_empty && detail::is_empty_value(v)) return;
    w.key(f.name);
    json::write(w, v);
  });
  w.end_object();
}

template <class T>
void write(Writer& w, const T& value) {
  if constexpr (HasCustomWrite<T>) {
    json_write(w, value);
  } else if constexpr (HasCodecWrite<T>) {
    Codec<T>::write(w, value);
  } else if constexpr (HasWords<T>) {
    w.string(json_words(std::type_identity<T>{})[static_cast<std::size_t>(value)]);
  } else if constexpr (HasSchema<T>) {
    write_record(w, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    w.unsigned_integer(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(value);
  } else if constexpr (std::is_same_v<T, BufferedContent>) {
    w.value(value);
  } else if constexpr (is_optional<T>::value) {
    if (value)
      json::write(w, *value);
    else
      w.null();
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& item : value) json::write(w, item);
    w.end_array();
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing for this type");
  }
}

template <class T>
std::string to_text(const T& value, Style style = Style::Compact) {
  Writer w(style);
  json::write(w, value);
  return w.take();
}

}  // namespace zarnu::json
