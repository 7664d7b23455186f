#pragma once
// What a window's rebuilds and layout passes share: the states made for ids, taken out of
// the old tree so that each finds its widget wherever it moved, kept until the layout pass
// after the rebuild ends (widgets that build their children during layout look there too).

#include "widget.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>

namespace toolkit::core {

class KeyedStates {
 public:
  // Moves the states made for ids out of `node`'s tree, nested ones included, leaving
  // empty nodes where they were, except in the parts that `widget` (what stands at the
  // node's place in the new tree, or null) keeps as they are. Nodes above a taken state
  // lose their hash, so no one keeps them as they are. Of two states for one id and type
  // the first is kept. True when a state was taken.
  bool take(StateNode& node, const Widget* widget);
  // The state kept for a widget with `id` of type `tag`, moved out; none when there is none.
  std::optional<StateNode> claim(std::string_view id, const std::type_info& tag);
  void clear() { nodes_.clear(); }
  std::size_t size() const { return nodes_.size(); }

 private:
  struct Key {
    std::string id;
    const std::type_info* tag;
  };
  struct View {
    std::string_view id;
    const std::type_info* tag;
  };
  // By the type's address: type_info::hash_code() hashes the type's name on every call.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const { return (*this)(View{k.id, k.tag}); }
    std::size_t operator()(const View& v) const {
      return std::hash<std::string_view>{}(v.id) * 31 + reinterpret_cast<std::uintptr_t>(v.tag);
    }
  };
  struct Equal {
    using is_transparent = void;
    static View view(const Key& k) { return {k.id, k.tag}; }
    static View view(const View& v) { return v; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a).id == view(b).id && view(a).tag == view(b).tag;
    }
  };

  std::unordered_map<Key, StateNode, Hash, Equal> nodes_;
};

class LayoutPass {
 public:
  KeyedStates keyed;
  std::uint64_t serial = 0;      // counts the passes
  std::uint64_t generation = 0;  // changes when layouts kept across passes become void
};

// Whether the state made for an earlier widget serves `widget` as it is, children included.
inline bool intact(const StateNode& state, const Widget& widget) {
  const std::uint64_t h = widget.content_hash();
  return h != 0 && state.hash == h && state.tag && *state.tag == widget.tag();
}

}  // namespace toolkit::core
