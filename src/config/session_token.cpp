/*
 * Load, store and delete each build the entry with token_entry and then do one operation on the
 * store passed in. Failures end as none or a warning, not as an error for the caller to handle.
 */
#include "config/session_token.hpp"

#include <string>

#include "log/log.hpp"

namespace zarnu::config {

namespace {
constexpr std::string_view TARGET = "zarnu_client::config";
}

std::optional<platform::credentials::Entry> token_entry(std::string_view server,
                                                        std::string_view username) {
  std::string account;
  account.reserve(username.size() + 1 + server.size());
  account.append(username).append("@").append(server);
  auto entry = platform::credentials::Entry::make(TOKEN_SERVICE, account);
  if (!entry) {
    log::warn(TARGET, "credential store unavailable", {{"error", entry.error().message}});
    return std::nullopt;
  }
  return std::move(*entry);
}

std::optional<platform::Secret> load_session_token(platform::credentials::Store& store,
                                                   std::string_view server,
                                                   std::string_view username) {
  const auto entry = token_entry(server, username);
  // token_entry has already logged its warning here.
  if (!entry) return std::nullopt;
  auto token = store.read(*entry);
  if (!token) return std::nullopt;
  return std::move(*token);
}

void store_session_token(platform::credentials::Store& store, std::string_view server,
                         std::string_view username, const platform::Secret& token) {
  const auto entry = token_entry(server, username);
  if (!entry) return;
  // Logs the error message alone, keeping the token out of the log.
  if (auto stored = store.write(*entry, token); !stored)
    log::warn(TARGET, "could not store session token", {{"error", stored.error().message}});
}

void delete_session_token(platform::credentials::Store& store, std::string_view server,
                          std::string_view username) {
  const auto entry = token_entry(server, username);
  if (!entry) return;
  (void)store.remove(*entry);
}

}  // namespace zarnu::config
