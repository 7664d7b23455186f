// The session token, kept in the credential store (never in the settings file) so that
// a session resumes at start without the password. One entry per user name and server.
#pragma once

#include <optional>
#include <string_view>

#include <platform/credentials.hpp>
#include <platform/secret.hpp>

namespace zarnu::config {

inline constexpr std::string_view TOKEN_SERVICE = "zarnu";

// Service "zarnu", account: the user name, "@", the server address, both exactly as
// given. None, with the warning "credential store unavailable", when the store cannot
// name that account.
std::optional<platform::credentials::Entry> token_entry(std::string_view server,
                                                        std::string_view username);

// The stored token; none when there is none or it cannot be read (no log line).
std::optional<platform::Secret> load_session_token(platform::credentials::Store& store,
                                                   std::string_view server,
                                                   std::string_view username);

// Stores the token, replacing the one stored for the account. A refusal is logged as
// the warning "could not store session token"; the session goes on.
void store_session_token(platform::credentials::Store& store, std::string_view server,
                         std::string_view username, const platform::Secret& token);

// Removes the stored token; every failure, "not found" included, is ignored.
void delete_session_token(platform::credentials::Store& store, std::string_view server,
                          std::string_view username);

}  // namespace zarnu::config
