#include "platform/secret.hpp"

#include <string.h>

#include <ostream>

namespace platform {

namespace {

// Overwrites every byte the string holds, up to its capacity, and empties it. Resizing
// within the capacity never reallocates.
void wipe(std::string& s) noexcept {
  s.resize(s.capacity());
  ::explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

Secret::Secret(std::string_view text) {
  text_.reserve(text.size());
  text_.assign(text);
}

Secret::Secret(const Secret& other) : Secret(other.expose()) {}

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) {
  wipe(other.text_);
}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    wipe(text_);
    text_.reserve(other.size());
    text_.assign(other.text_);
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe(text_);
    text_ = std::move(other.text_);
    wipe(other.text_);
  }
  return *this;
}

Secret::~Secret() {
  wipe(text_);
}

std::ostream& operator<<(std::ostream& out, const Secret&) {
  return out << REDACTED;
}

}  // namespace platform
