// The JSON reader's error: one message text, with the position in the input when known.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

namespace zarnu::json {

struct Position {
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // bytes consumed on the line, the offending byte included
  bool operator==(const Position&) const = default;
};

struct Error {
  std::string reason;                // the fault alone, e.g. "missing field `id`"
  std::optional<Position> position;  // none for faults found in an in-memory value
  std::string message;               // reason + " at line L column C" when positioned

  static Error plain(std::string reason);
  static Error at(std::string reason, Position position);
  // Gives an unpositioned error the position; a positioned one is returned unchanged.
  Error located(Position position) const;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace zarnu::json
