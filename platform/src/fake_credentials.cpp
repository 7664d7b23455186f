#include "platform/fake_credentials.hpp"

namespace platform::credentials {

void FakeStore::fail(Op op, std::string message) {
  failures_[op] = std::move(message);
}

void FakeStore::plant(const Entry& entry, const Secret& secret) {
  entries_.insert_or_assign(key(entry), secret);
}

std::optional<Secret> FakeStore::stored(const Entry& entry) const {
  const auto it = entries_.find(key(entry));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::optional<Error> FakeStore::scripted(Op op) const {
  const auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return Error{ErrorKind::Failed, it->second};
}

std::expected<Secret, Error> FakeStore::do_read(const Entry& entry) {
  calls_.push_back({Op::Read, entry});
  if (auto error = scripted(Op::Read)) return std::unexpected(std::move(*error));
  const auto it = entries_.find(key(entry));
  if (it == entries_.end()) return std::unexpected(Error{ErrorKind::NotFound, "not found"});
  return it->second;
}

std::expected<void, Error> FakeStore::do_write(const Entry& entry, const Secret& secret) {
  calls_.push_back({Op::Write, entry});
  if (auto error = scripted(Op::Write)) return std::unexpected(std::move(*error));
  entries_.insert_or_assign(key(entry), secret);
  return {};
}

std::expected<void, Error> FakeStore::do_remove(const Entry& entry) {
  calls_.push_back({Op::Remove, entry});
  if (auto error = scripted(Op::Remove)) return std::unexpected(std::move(*error));
  if (entries_.erase(key(entry)) == 0)
    return std::unexpected(Error{ErrorKind::NotFound, "not found"});
  return {};
}

}  // namespace platform::credentials
