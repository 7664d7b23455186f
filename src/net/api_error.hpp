// Why an HTTP API operation produced no result.
#pragma once

#include <string>
#include <variant>

namespace zarnu::net::api {

struct ApiError {
  // The server's verdict (its error body), or the client's own codes "http_error" and
  // "unsupported".
  struct Server {
    std::string code;
    std::string message;
    bool operator==(const Server&) const = default;
  };
  // No verdict came back: the transport's or the reply reader's text.
  struct Network {
    std::string text;
    bool operator==(const Network&) const = default;
  };

  std::variant<Server, Network> reason;
  bool operator==(const ApiError&) const = default;
};

}  // namespace zarnu::net::api
