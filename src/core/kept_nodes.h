#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <utility>

// Spare nodes of node-based containers (std::set, std::unordered_map and the like), or blocks
// of memory (KeptBlock), kept by the thread that took them out for the next entries it files. An
// entry that comes and goes with every call then costs no allocation: neither its node nor, when
// the key is assigned into the kept one, the key's text. A bounded number per thread and node type;
// the rest are freed.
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

// Memory for one T, owned the way a node handle owns its node, so that KeptNodes keeps such
// blocks too: empty when default-made, freed when dropped holding one.
template <class T>
class KeptBlock {
 public:
  KeptBlock() = default;
  explicit KeptBlock(void* block) : block_(block) {}
  KeptBlock(KeptBlock&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  KeptBlock& operator=(KeptBlock&& o) noexcept {
    if (this != &o) {
      free();
      block_ = std::exchange(o.block_, nullptr);
    }
    return *this;
  }
  ~KeptBlock() { free(); }

  bool empty() const { return block_ == nullptr; }
  void* release() { return std::exchange(block_, nullptr); }

 private:
  void free() {
    if (block_ != nullptr) ::operator delete(block_, sizeof(T));
  }
  void* block_ = nullptr;
};

// Blocks for objects of type T, for the T's own operator new and delete: a block freed goes to
// the thread's KeptNodes shelf, and the thread's next T takes it from there. With many calls in
// flight, more blocks of one size are alive and freed together than the allocator keeps at hand
// per thread, and a block from its shared bins costs several times a kept one.
template <class T>
struct KeptBlocks {
  static void* take() {
    void* block = KeptNodes<KeptBlock<T>>::take().release();
    return block != nullptr ? block : ::operator new(sizeof(T));
  }
  static void give(void* block) noexcept { KeptNodes<KeptBlock<T>>::give(KeptBlock<T>(block)); }
};

// One object owned the way a node handle owns its node, so that KeptNodes keeps whole objects:
// empty when default-made, deleting its object when dropped holding one.
template <class T>
class KeptObject {
 public:
  KeptObject() = default;
  explicit KeptObject(T* object) : object_(object) {}
  KeptObject(KeptObject&& o) noexcept : object_(std::exchange(o.object_, nullptr)) {}
  KeptObject& operator=(KeptObject&& o) noexcept {
    if (this != &o) delete std::exchange(object_, std::exchange(o.object_, nullptr));
    return *this;
  }
  ~KeptObject() { delete object_; }

  bool empty() const { return object_ == nullptr; }
  T* release() { return std::exchange(object_, nullptr); }

 private:
  T* object_ = nullptr;
};

// Whole objects of type T made and dropped with every call, kept by the thread with the room
// their members took (a text assigned into a kept object's string takes no allocation). A taken
// object holds whatever its last user left in it.
template <class T>
struct KeptObjects {
  // A kept object, or a new default-made one.
  static T* take() {
    T* object = KeptNodes<KeptObject<T>>::take().release();
    return object != nullptr ? object : new T();
  }
  static void give(T* object) noexcept { KeptNodes<KeptObject<T>>::give(KeptObject<T>(object)); }
};

// An allocator whose single objects come from KeptBlocks, for std::allocate_shared (or a
// container) of objects made and dropped with every call: the object with its shared count
// takes a kept block of the thread instead of one from the allocator's shared bins. Arrays
// (n != 1) go to std::allocator.
template <class U>
struct KeptBlockAllocator {
  using value_type = U;
  template <class V>
  struct rebind {
    using other = KeptBlockAllocator<V>;
  };
  KeptBlockAllocator() = default;
  template <class V>
  KeptBlockAllocator(const KeptBlockAllocator<V>&) noexcept {}
  U* allocate(std::size_t n) {
    if (n != 1) return std::allocator<U>().allocate(n);
    return static_cast<U*>(KeptBlocks<U>::take());
  }
  void deallocate(U* p, std::size_t n) noexcept {
    if (n != 1) return std::allocator<U>().deallocate(p, n);
    KeptBlocks<U>::give(p);
  }
  friend bool operator==(const KeptBlockAllocator&, const KeptBlockAllocator&) { return true; }
};

// Whether a node whose key is `text` is worth keeping: one whose text took more room than ids
// need is freed instead, so that no thread keeps large buffers about.
inline bool kept_text(const std::string& text) {
  return text.capacity() <= 128;
}

}  // namespace zelk
