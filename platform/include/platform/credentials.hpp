// The user's credential store: one secret per entry, an entry named by a service and an
// account. On Linux it is the Secret Service (the entry's attributes "service" and
// "account", its label the entry's target name); there is no plain-text fallback.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/secret.hpp"

namespace platform::credentials {

// Limits every store enforces before it is touched, so that an entry fits the
// credential stores of every system the client runs on.
inline constexpr std::size_t MAX_ACCOUNT_BYTES = 513;        // as UTF-8
inline constexpr std::size_t MAX_SECRET_UTF16_BYTES = 2560;  // the secret as UTF-16

enum class ErrorKind {
  NotFound,  // no secret stored for the entry
  Failed,    // refused, unreadable, or no store to ask
};

struct Error {
  ErrorKind kind = ErrorKind::Failed;
  std::string message;
};

class Entry {
 public:
  // Refuses an account longer than MAX_ACCOUNT_BYTES, holding a NUL character or
  // invalid UTF-8.
  static std::expected<Entry, Error> make(std::string_view service, std::string_view account);

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }
  // The account, ".", and the service: the entry's name in the store's own listing.
  std::string target() const { return account_ + "." + service_; }

  friend bool operator==(const Entry&, const Entry&) = default;

 private:
  Entry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  std::string service_;
  std::string account_;
};

// Blocking calls; texts are compared exactly (no case folding, no trimming).
class Store {
 public:
  virtual ~Store() = default;

  // A stored secret that is not valid UTF-8 is refused.
  std::expected<Secret, Error> read(const Entry& entry);
  // Creates the entry or replaces its secret. A secret that is not valid UTF-8 or whose
  // UTF-16 form is longer than MAX_SECRET_UTF16_BYTES is refused before the store is asked.
  std::expected<void, Error> write(const Entry& entry, const Secret& secret);
  // Nothing stored for the entry gives ErrorKind::NotFound.
  std::expected<void, Error> remove(const Entry& entry);

 protected:
  virtual std::expected<Secret, Error> do_read(const Entry& entry) = 0;
  virtual std::expected<void, Error> do_write(const Entry& entry, const Secret& secret) = 0;
  virtual std::expected<void, Error> do_remove(const Entry& entry) = 0;
};

// The system's credential store, shared by the whole process.
Store& system_store();

}  // namespace platform::credentials
