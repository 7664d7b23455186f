// The credential store over the Secret Service (libsecret): one item per entry in the
// default collection, found by the attributes "service" and "account" and labelled with
// the entry's target name. Without a reachable Secret Service every call fails.
#include "platform/credentials.hpp"

#include <libsecret/secret.h>

namespace platform::credentials {

namespace {

const SecretSchema* schema() {
  // Items are matched by their attributes alone, so that entries made with other tools
  // (secret-tool store service … account …) are found as well.
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "org.zarnu.Credential";
    x.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    x.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    x.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// Takes ownership of a GError and turns it into an error value.
std::unexpected<Error> failure(GError* error) {
  std::string message =
      error != nullptr && error->message != nullptr ? error->message : "secret service failed";
  if (error != nullptr) g_error_free(error);
  return std::unexpected(Error{ErrorKind::Failed, std::move(message)});
}

std::unexpected<Error> not_found() {
  return std::unexpected(Error{ErrorKind::NotFound, "no secret stored for this entry"});
}

class SecretServiceStore final : public Store {
 protected:
  std::expected<Secret, Error> do_read(const Entry& entry) override {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
                                                            entry.service().c_str(), "account",
                                                            entry.account().c_str(), nullptr);
    if (error != nullptr) return failure(error);
    if (value == nullptr) return not_found();
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    Secret secret(std::string_view(data, length));
    // The value lives in libsecret's non-pageable memory, which it clears on release.
    secret_value_unref(value);
    return secret;
  }

  std::expected<void, Error> do_write(const Entry& entry, const Secret& secret) override {
    SecretValue* value =
        secret_value_new(secret.expose().data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    const std::string label = entry.target();
    const gboolean stored = secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error, "service",
        entry.service().c_str(), "account", entry.account().c_str(), nullptr);
    secret_value_unref(value);
    if (!stored || error != nullptr) return failure(error);
    return {};
  }

  std::expected<void, Error> do_remove(const Entry& entry) override {
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &error, "service", entry.service().c_str(),
                                   "account", entry.account().c_str(), nullptr);
    if (error != nullptr) return failure(error);
    if (!removed) return not_found();
    return {};
  }
};

}  // namespace

Store& system_store() {
  static SecretServiceStore store;
  return store;
}

}  // namespace platform::credentials
