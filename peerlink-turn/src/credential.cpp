#include <peerlink/turn/credential.hpp>

#include <ostream>

namespace peerlink::turn {

namespace {

template <class Bytes>
void wipe(Bytes& bytes) {
  volatile auto* p = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace

Credential& Credential::operator=(const Credential& other) {
  if (this != &other) {
    wipe(text_);
    text_ = other.text_;
  }
  return *this;
}

Credential& Credential::operator=(Credential&& other) noexcept {
  if (this != &other) {
    wipe(text_);
    text_ = std::move(other.text_);
  }
  return *this;
}

Credential::~Credential() {
  wipe(text_);
}

LongTermKey& LongTermKey::operator=(const LongTermKey& other) {
  if (this != &other) {
    wipe(bytes_);
    bytes_ = other.bytes_;
  }
  return *this;
}

LongTermKey& LongTermKey::operator=(LongTermKey&& other) noexcept {
  if (this != &other) {
    wipe(bytes_);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

LongTermKey::~LongTermKey() {
  wipe(bytes_);
}

std::ostream& operator<<(std::ostream& out, const Credential&) {
  return out << "<redacted>";
}

std::ostream& operator<<(std::ostream& out, const LongTermKey&) {
  return out << "<redacted>";
}

}  // namespace peerlink::turn
