#include "json/buffered_source.hpp"

#include <fmt/format.h>

namespace zarnu::json {

Error BufferedSource::invalid_type(std::string_view expected) {
  return error(fmt::format("invalid type: {}, expected {}", describe(*cur_), expected));
}

Result<void> BufferedSource::read_null() {
  if (!cur_->is_null()) return std::unexpected(wrong("unit"));
  return {};
}

Result<bool> BufferedSource::read_bool() {
  if (!cur_->is<bool>()) return std::unexpected(wrong("a boolean"));
  return cur_->as<bool>();
}

Result<Number> BufferedSource::read_number() {
  if (cur_->kind() != Kind::Number) return std::unexpected(wrong("a number"));
  return cur_->number();
}

Result<std::string> BufferedSource::read_string() {
  if (!cur_->is<std::string>()) return std::unexpected(wrong("a string"));
  return std::move(cur_->as<std::string>());
}

Result<std::string_view> BufferedSource::read_string(std::string&) {
  if (!cur_->is<std::string>()) return std::unexpected(wrong("a string"));
  return std::string_view(cur_->as<std::string>());
}

Result<void> BufferedSource::begin_object() {
  if (!cur_->is<Object>()) return std::unexpected(wrong("a map"));
  frames_.push_back({cur_, 0});
  return {};
}

Result<std::optional<std::string_view>> BufferedSource::next_key(std::string&) {
  Frame& f = frames_.back();
  auto& members = f.container->as<Object>();
  if (f.next >= members.size()) {
    frames_.pop_back();
    return std::nullopt;
  }
  Member& m = members[f.next++];
  cur_ = &m.second;
  return std::optional<std::string_view>(m.first);
}

Result<void> BufferedSource::begin_array() {
  if (!cur_->is<Array>()) return std::unexpected(wrong("a sequence"));
  frames_.push_back({cur_, 0});
  return {};
}

Result<bool> BufferedSource::next_element() {
  Frame& f = frames_.back();
  auto& items = f.container->as<Array>();
  if (f.next >= items.size()) {
    frames_.pop_back();
    return false;
  }
  cur_ = &items[f.next++];
  return true;
}

std::size_t BufferedSource::count_elements() const {
  const BufferedContent* c = frames_.back().container;
  return c->is<Array>() ? c->as<Array>().size() : c->as<Object>().size();
}

Result<void> BufferedSource::end_sequence_exact(std::size_t wanted) {
  Frame f = frames_.back();
  frames_.pop_back();
  const std::size_t len = f.container->as<Array>().size();
  if (f.next < len)
    return std::unexpected(error(fmt::format("invalid length {}, expected {} {} in sequence", len,
                                             wanted, wanted == 1 ? "element" : "elements")));
  return {};
}

}  // namespace zarnu::json
