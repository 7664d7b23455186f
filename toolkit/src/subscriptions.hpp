#pragma once
// The running sources of a program, diffed against what its subscription lists.

#include <toolkit/subscription.hpp>

#include <memory>
#include <vector>

namespace toolkit::core {

class SourceSet {
 public:
  explicit SourceSet(SourceHost& host) : host_(host) {}
  ~SourceSet() { clear(); }
  SourceSet(const SourceSet&) = delete;
  SourceSet& operator=(const SourceSet&) = delete;

  // Keeps the running sources listed again, stops the others, starts the new ones.
  void update(const std::vector<std::shared_ptr<const Source>>& listed);
  void clear();
  std::size_t size() const { return running_.size(); }

 private:
  struct Entry {
    SourceKey key;
    std::unique_ptr<Running> running;
  };
  SourceHost& host_;
  std::vector<Entry> running_;
};

}  // namespace toolkit::core
