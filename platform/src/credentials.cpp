// The checks every credential store makes before it is asked.
#include "platform/credentials.hpp"

#include <optional>

namespace platform::credentials {

namespace {

// Number of UTF-16 code units of valid UTF-8 text; none when the text is not valid
// (overlong forms, surrogates, values above U+10FFFF, truncated sequences).
std::optional<std::size_t> utf16_units(std::string_view s) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return std::nullopt;
    }
    if (s.size() - i < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return std::nullopt;
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

std::unexpected<Error> failed(std::string message) {
  return std::unexpected(Error{ErrorKind::Failed, std::move(message)});
}

}  // namespace

std::expected<Entry, Error> Entry::make(std::string_view service, std::string_view account) {
  if (account.size() > MAX_ACCOUNT_BYTES)
    return failed("account longer than " + std::to_string(MAX_ACCOUNT_BYTES) + " bytes");
  if (account.find('\0') != std::string_view::npos || service.find('\0') != std::string_view::npos)
    return failed("entry name holds a NUL character");
  if (!utf16_units(account) || !utf16_units(service))
    return failed("entry name is not valid UTF-8");
  return Entry(std::string(service), std::string(account));
}

std::expected<Secret, Error> Store::read(const Entry& entry) {
  auto secret = do_read(entry);
  if (secret && !utf16_units(secret->expose())) return failed("stored secret is not valid UTF-8");
  return secret;
}

std::expected<void, Error> Store::write(const Entry& entry, const Secret& secret) {
  const auto units = utf16_units(secret.expose());
  if (!units) return failed("secret is not valid UTF-8");
  if (*units * 2 > MAX_SECRET_UTF16_BYTES)
    return failed("secret longer than " + std::to_string(MAX_SECRET_UTF16_BYTES) +
                  " bytes as UTF-16");
  return do_write(entry, secret);
}

std::expected<void, Error> Store::remove(const Entry& entry) {
  return do_remove(entry);
}

}  // namespace platform::credentials
