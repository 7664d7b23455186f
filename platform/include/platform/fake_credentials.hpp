// An in-memory credential store for tests: holds entries, records every call that
// reaches it, and fails the operations a test scripts to fail.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/credentials.hpp"

namespace platform::credentials {

class FakeStore final : public Store {
 public:
  enum class Op { Read, Write, Remove };

  struct Call {
    Op op;
    Entry entry;
  };

  // Every later call of `op` fails with ErrorKind::Failed and this message, as a store
  // without a reachable service does.
  void fail(Op op, std::string message);

  // Puts a secret in place without recording a call.
  void plant(const Entry& entry, const Secret& secret);
  // The stored secret of an entry, without recording a call.
  std::optional<Secret> stored(const Entry& entry) const;
  std::size_t size() const { return entries_.size(); }

  // The calls that passed the store's own checks, oldest first.
  const std::vector<Call>& calls() const { return calls_; }

 protected:
  std::expected<Secret, Error> do_read(const Entry& entry) override;
  std::expected<void, Error> do_write(const Entry& entry, const Secret& secret) override;
  std::expected<void, Error> do_remove(const Entry& entry) override;

 private:
  using Key = std::pair<std::string, std::string>;
  static Key key(const Entry& entry) { return {entry.service(), entry.account()}; }
  std::optional<Error> scripted(Op op) const;

  std::map<Key, Secret> entries_;
  std::map<Op, std::string> failures_;
  std::vector<Call> calls_;
};

}  // namespace platform::credentials
