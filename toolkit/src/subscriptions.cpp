#include "subscriptions.hpp"

#include <algorithm>

namespace toolkit::core {

void SourceSet::update(const std::vector<std::shared_ptr<const Source>>& listed) {
  std::vector<SourceKey> keys;
  keys.reserve(listed.size());
  for (const auto& s : listed) keys.push_back(s->key());

  // Stop first: a source whose key changed gives up what it holds before its successor starts.
  std::vector<Entry> kept;
  std::vector<Entry> stopped;
  for (auto& e : running_) {
    auto& into = std::find(keys.begin(), keys.end(), e.key) != keys.end() ? kept : stopped;
    into.push_back(std::move(e));
  }
  running_ = std::move(kept);
  stopped.clear();

  for (std::size_t i = 0; i < listed.size(); ++i) {
    const bool running = std::any_of(running_.begin(), running_.end(),
                                     [&](const Entry& e) { return e.key == keys[i]; });
    if (!running) running_.push_back({keys[i], listed[i]->start(host_)});
  }
}

void SourceSet::clear() {
  // Newest first, the reverse of their start.
  while (!running_.empty()) running_.pop_back();
}

}  // namespace toolkit::core
