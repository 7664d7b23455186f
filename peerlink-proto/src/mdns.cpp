#include <peerlink/proto/mdns.hpp>

#include <arpa/inet.h>

#include <algorithm>

#include "bytes.hpp"

namespace peerlink::proto::mdns {

namespace {

using detail::put_u16;
using detail::put_u32;
using detail::read_u16;
using detail::read_u32;

constexpr std::size_t HEADER_SIZE = 12;
constexpr std::uint16_t TOP_BIT = 0x8000;
constexpr std::uint16_t RESPONSE_FLAGS = 0x8400;

std::unexpected<MdnsError> fail(MdnsErrorKind kind, std::string message) {
  return std::unexpected(MdnsError{kind, std::move(message)});
}

std::unexpected<MdnsError> truncated(std::string_view what) {
  return fail(MdnsErrorKind::Truncated, "message ends inside " + std::string(what));
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Reads a possibly compressed name at `at`; `end` becomes the offset after it (after the
// first pointer when there is one).
class NameReader {
 public:
  explicit NameReader(std::span<const std::uint8_t> message) : m_(message) {}

  MdnsResult<std::string> read(std::size_t at, std::size_t& end) {
    std::string name;
    std::size_t wire_length = 1;  // the final zero
    std::size_t segment_start = at;
    std::size_t jumps = 0;
    bool jumped = false;
    for (;;) {
      if (at >= m_.size()) return truncated("a name");
      const std::uint8_t length = m_[at];
      if ((length & 0xC0) == 0xC0) {
        if (at + 1 >= m_.size()) return truncated("a name");
        const std::size_t target = (std::size_t{length & 0x3Fu} << 8) | m_[at + 1];
        if (!jumped) end = at + 2;
        jumped = true;
        // Pointing strictly before the labels being read makes every jump go back.
        if (target >= segment_start) {
          return fail(MdnsErrorKind::BadPointer, "compression pointer does not point back");
        }
        if (++jumps > MAX_POINTER_JUMPS) {
          return fail(MdnsErrorKind::BadPointer, "too many compression pointers in a name");
        }
        at = target;
        segment_start = target;
        continue;
      }
      if ((length & 0xC0) != 0) return fail(MdnsErrorKind::BadName, "reserved label type");
      if (length == 0) {
        if (!jumped) end = at + 1;
        return name;
      }
      if (at + 1 + length > m_.size()) return truncated("a label");
      wire_length += 1 + length;
      if (wire_length > MAX_NAME_LENGTH) {
        return fail(MdnsErrorKind::BadName, "name longer than 255 bytes");
      }
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < length; ++i) {
        const char c = static_cast<char>(m_[at + 1 + i]);
        if (c == '.' || c == '\\') name += '\\';
        name += c;
      }
      at += 1 + length;
    }
  }

 private:
  std::span<const std::uint8_t> m_;
};

// The labels of a dotted name, escapes undone.
MdnsResult<std::vector<std::string>> labels_of(std::string_view name) {
  std::vector<std::string> labels;
  std::string label;
  bool escaped = false;
  std::size_t wire_length = 1;
  auto finish = [&]() -> MdnsResult<void> {
    if (label.empty()) return fail(MdnsErrorKind::BadName, "empty label in name");
    if (label.size() > MAX_LABEL_LENGTH) {
      return fail(MdnsErrorKind::BadName, "label longer than 63 bytes");
    }
    wire_length += 1 + label.size();
    if (wire_length > MAX_NAME_LENGTH) {
      return fail(MdnsErrorKind::BadName, "name longer than 255 bytes");
    }
    labels.push_back(std::move(label));
    label.clear();
    return {};
  };
  for (char c : name) {
    if (escaped) {
      label += c;
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      if (auto ok = finish(); !ok) return std::unexpected(ok.error());
    } else {
      label += c;
    }
  }
  if (escaped) return fail(MdnsErrorKind::BadName, "name ends in an escape");
  if (auto ok = finish(); !ok) return std::unexpected(ok.error());
  return labels;
}

MdnsResult<void> put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  auto labels = labels_of(name);
  if (!labels) return std::unexpected(labels.error());
  for (const auto& l : *labels) {
    out.push_back(static_cast<std::uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return {};
}

MdnsResult<void> put_record(std::vector<std::uint8_t>& out, const Record& r) {
  if (auto ok = put_name(out, r.name); !ok) return ok;
  if (r.data.size() > 0xFFFF) return fail(MdnsErrorKind::TooLarge, "record data too long");
  put_u16(out, r.type);
  put_u16(out, static_cast<std::uint16_t>((r.rclass & 0x7FFF) | (r.cache_flush ? TOP_BIT : 0)));
  put_u32(out, r.ttl);
  put_u16(out, static_cast<std::uint16_t>(r.data.size()));
  out.insert(out.end(), r.data.begin(), r.data.end());
  return {};
}

}  // namespace

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& b) {
  IpAddress a;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return a;
}

IpAddress IpAddress::from_v6(const std::array<std::uint8_t, 16>& b) {
  return IpAddress{true, b};
}

std::string IpAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text) == nullptr) return {};
  return text;
}

std::optional<IpAddress> Record::address() const {
  if (rclass != CLASS_IN) return std::nullopt;
  if (type == type::A && data.size() == 4) {
    return IpAddress::v4({data[0], data[1], data[2], data[3]});
  }
  if (type == type::AAAA && data.size() == 16) {
    IpAddress a;
    a.v6 = true;
    std::copy(data.begin(), data.end(), a.bytes.begin());
    return a;
  }
  return std::nullopt;
}

MdnsResult<Message> Message::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > MAX_MESSAGE_SIZE) {
    return fail(MdnsErrorKind::TooLarge, "message longer than 9000 bytes");
  }
  if (bytes.size() < HEADER_SIZE) return truncated("the header");
  Message m;
  m.id = read_u16(bytes, 0);
  m.flags = read_u16(bytes, 2);
  const std::size_t counts[4] = {read_u16(bytes, 4), read_u16(bytes, 6), read_u16(bytes, 8),
                                 read_u16(bytes, 10)};
  if (counts[0] + counts[1] + counts[2] + counts[3] > MAX_RECORDS) {
    return fail(MdnsErrorKind::TooLarge, "more than 256 questions and records");
  }
  NameReader names(bytes);
  std::size_t at = HEADER_SIZE;
  for (std::size_t i = 0; i < counts[0]; ++i) {
    Question q;
    auto name = names.read(at, at);
    if (!name) return std::unexpected(name.error());
    if (at + 4 > bytes.size()) return truncated("a question");
    q.name = std::move(*name);
    q.type = read_u16(bytes, at);
    const std::uint16_t qclass = read_u16(bytes, at + 2);
    q.qclass = qclass & 0x7FFF;
    q.unicast_response = (qclass & TOP_BIT) != 0;
    at += 4;
    m.questions.push_back(std::move(q));
  }
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (std::size_t i = 0; i < counts[s + 1]; ++i) {
      Record r;
      auto name = names.read(at, at);
      if (!name) return std::unexpected(name.error());
      if (at + 10 > bytes.size()) return truncated("a record");
      r.name = std::move(*name);
      r.type = read_u16(bytes, at);
      const std::uint16_t rclass = read_u16(bytes, at + 2);
      r.rclass = rclass & 0x7FFF;
      r.cache_flush = (rclass & TOP_BIT) != 0;
      r.ttl = read_u32(bytes, at + 4);
      const std::size_t length = read_u16(bytes, at + 8);
      at += 10;
      if (at + length > bytes.size()) return truncated("record data");
      if (r.rclass == CLASS_IN &&
          ((r.type == type::A && length != 4) || (r.type == type::AAAA && length != 16))) {
        return fail(MdnsErrorKind::BadRecord, "address record of the wrong size");
      }
      r.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
      at += length;
      sections[s]->push_back(std::move(r));
    }
  }
  return m;
}

MdnsResult<std::vector<std::uint8_t>> Message::encode() const {
  const std::size_t total =
      questions.size() + answers.size() + authorities.size() + additionals.size();
  if (total > MAX_RECORDS)
    return fail(MdnsErrorKind::TooLarge, "more than 256 questions and records");
  std::vector<std::uint8_t> out;
  out.reserve(64);
  put_u16(out, id);
  put_u16(out, flags);
  put_u16(out, static_cast<std::uint16_t>(questions.size()));
  put_u16(out, static_cast<std::uint16_t>(answers.size()));
  put_u16(out, static_cast<std::uint16_t>(authorities.size()));
  put_u16(out, static_cast<std::uint16_t>(additionals.size()));
  for (const auto& q : questions) {
    if (auto ok = put_name(out, q.name); !ok) return std::unexpected(ok.error());
    put_u16(out, q.type);
    put_u16(out,
            static_cast<std::uint16_t>((q.qclass & 0x7FFF) | (q.unicast_response ? TOP_BIT : 0)));
  }
  for (const auto* section : {&answers, &authorities, &additionals}) {
    for (const auto& r : *section) {
      if (auto ok = put_record(out, r); !ok) return std::unexpected(ok.error());
    }
  }
  if (out.size() > MAX_MESSAGE_SIZE) {
    return fail(MdnsErrorKind::TooLarge, "message longer than 9000 bytes");
  }
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_local_name(std::string_view name) {
  constexpr std::string_view SUFFIX = ".local";
  return name.size() > SUFFIX.size() && same_name(name.substr(name.size() - SUFFIX.size()), SUFFIX);
}

MdnsResult<std::vector<std::uint8_t>> build_query(std::string_view name, QueryOptions options) {
  if (!is_local_name(name)) return fail(MdnsErrorKind::NotLocalName, "not a .local name");
  Message m;
  if (options.a)
    m.questions.push_back({std::string(name), type::A, CLASS_IN, options.unicast_response});
  if (options.aaaa) {
    m.questions.push_back({std::string(name), type::AAAA, CLASS_IN, options.unicast_response});
  }
  return m.encode();
}

MdnsResult<std::vector<std::uint8_t>> build_answer(std::string_view name,
                                                   std::span<const IpAddress> addresses,
                                                   std::uint32_t ttl) {
  if (!is_local_name(name)) return fail(MdnsErrorKind::NotLocalName, "not a .local name");
  Message m;
  m.flags = RESPONSE_FLAGS;
  for (const auto& a : addresses) {
    Record r{std::string(name), a.v6 ? type::AAAA : type::A, CLASS_IN, true, ttl, {}};
    r.data.assign(a.bytes.begin(), a.bytes.begin() + (a.v6 ? 16 : 4));
    m.answers.push_back(std::move(r));
  }
  return m.encode();
}

std::vector<AddressAnswer> address_answers(const Message& message) {
  std::vector<AddressAnswer> out;
  if (!message.is_response()) return out;
  for (const auto* section : {&message.answers, &message.additionals}) {
    for (const auto& r : *section) {
      if (auto a = r.address()) out.push_back({r.name, *a, r.ttl});
    }
  }
  return out;
}

AskedFamilies asked_for(const Message& message, std::string_view name) {
  AskedFamilies asked;
  if (message.is_response()) return asked;
  for (const auto& q : message.questions) {
    if (!same_name(q.name, name) || (q.qclass != CLASS_IN && q.qclass != type::ANY)) continue;
    if (q.type == type::A || q.type == type::ANY) asked.v4 = true;
    if (q.type == type::AAAA || q.type == type::ANY) asked.v6 = true;
  }
  return asked;
}

}  // namespace peerlink::proto::mdns
