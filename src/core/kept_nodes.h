#pragma once

#include <cstddef>
#include <string>
#include <utility>

// Spare nodes of node-based containers (std::set, std::unordered_map and the like), kept by the
// thread that took them out for the next entries it files. An entry that comes and goes with
// every call then costs no allocation: neither its node nor, when the key is assigned into the
// kept one, the key's text. A bounded number per thread and node type; the rest are freed.
namespace zelk {

template <class Node>
class KeptNodes {
 public:
  static constexpr std::size_t kKept = 64;

  // A kept node, or an empty one when none is kept.
  static Node take() {
    Shelf* s = shelf();
    if (s == nullptr || s->count == 0) return Node();
    return std::move(s->nodes[--s->count]);
  }

  // Keeps the node for a later take (an empty node is ignored); a node past the limit, or one
  // given while the thread ends, is freed.
  static void give(Node&& node) {
    if (node.empty()) return;
    Shelf* s = shelf();
    if (s == nullptr || s->count == kKept) return;  // freed with `node`
    s->nodes[s->count++] = std::move(node);
  }

  // How many this thread keeps.
  static std::size_t kept() {
    Shelf* s = shelf();
    return s == nullptr ? 0 : s->count;
  }

 private:
  struct Shelf {
    Node nodes[kKept];
    std::size_t count = 0;
  };
  // Makes the thread's shelf on first use and frees it when the thread ends; a give after that
  // (from another object's destructor at thread end) frees its node instead.
  struct Owner {
    Owner() { t_shelf = new Shelf; }
    ~Owner() {
      t_closed = true;
      delete std::exchange(t_shelf, nullptr);
    }
  };
  static Shelf* shelf() {
    if (t_shelf != nullptr || t_closed) return t_shelf;
    static thread_local Owner owner;
    return t_shelf;
  }
  static inline thread_local Shelf* t_shelf = nullptr;
  static inline thread_local bool t_closed = false;
};

// Whether a node whose key is `text` is worth keeping: one whose text took more room than ids
// need is freed instead, so that no thread keeps large buffers about.
inline bool kept_text(const std::string& text) {
  return text.capacity() <= 128;
}

}  // namespace zelk
