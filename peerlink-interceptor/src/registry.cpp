#include <peerlink/interceptor/log.hpp>
#include <peerlink/interceptor/registry.hpp>

#include <fmt/format.h>

namespace peerlink::interceptor::registry {

std::string InterceptorOrder::to_string() const {
  if (custom_) return fmt::format("Custom({})", value_);
  constexpr std::string_view NAMES[] = {
      "CongestionControl", "TwccSender",    "Pacer",        "NackResponder", "FecEncoder",
      "FecDecoder",        "NackGenerator", "TwccReceiver", "Rfc8888",       "ReceiverReport",
      "SenderReport",      "IntervalPli",   "JitterBuffer"};
  return std::string(NAMES[static_cast<std::size_t>(builtin_)]);
}

namespace {

bool is_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':';
}

}  // namespace

std::string short_type_name(std::string_view qualified) {
  std::string out;
  out.reserve(qualified.size());
  std::size_t i = 0;
  while (i < qualified.size()) {
    if (!is_path_char(qualified[i])) {
      out.push_back(qualified[i++]);
      continue;
    }
    std::size_t end = i;
    while (end < qualified.size() && is_path_char(qualified[end])) ++end;
    const std::string_view path = qualified.substr(i, end - i);
    const auto cut = path.rfind("::");
    out.append(cut == std::string_view::npos ? path : path.substr(cut + 2));
    i = end;
  }
  return out;
}

void Registry::add_named(InterceptorOrder order, std::string name,
                         std::unique_ptr<Interceptor> stage) {
  const std::uint64_t key = order.position();
  if (auto it = names_.find(key); it != names_.end()) {
    log::emit(log::Level::Warn, TARGET, "{} already held {}; {} replaced it", order.to_string(),
              it->second, name);
    it->second = std::move(name);
  } else {
    names_.emplace(key, std::move(name));
  }
  if (auto it = stages_.find(key); it != stages_.end()) {
    it->second.stage = std::move(stage);  // the key keeps the order first stored
  } else {
    stages_.emplace(key, Entry{order, std::move(stage)});
  }
}

std::vector<std::string> Registry::names() const {
  std::vector<std::string> out;
  for (const auto& [_, name] : names_) out.push_back(name);
  return out;
}

std::vector<std::unique_ptr<Interceptor>> Registry::take_stages() && {
  std::vector<std::unique_ptr<Interceptor>> out;
  out.reserve(stages_.size() + 1);
  for (auto& [_, entry] : stages_) out.push_back(std::move(entry.stage));
  stages_.clear();
  names_.clear();
  return out;
}

}  // namespace peerlink::interceptor::registry
