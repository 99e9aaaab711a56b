#pragma once

// A first-in first-out queue in one block it keeps: pushing and popping allocate nothing once
// the block has grown to the most values held at once (the block doubles when full). For a
// mailbox whose values are large (a std::deque gives each value of over 256 bytes a block of
// its own, taken and freed per value).

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace zelk::transport::detail {

template <class T>
class RingQueue {
  // Growing moves the values over, which must not fail half way.
  static_assert(std::is_nothrow_move_constructible_v<T>);

 public:
  RingQueue() = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  RingQueue(RingQueue&& other) noexcept { swap(other); }
  RingQueue& operator=(RingQueue&& other) noexcept {
    RingQueue gone(std::move(other));
    swap(gone);
    return *this;
  }
  ~RingQueue() {
    clear();
    if (slots_) std::allocator<T>().deallocate(slots_, capacity_);
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  // Room for this many values before the block grows.
  std::size_t capacity() const { return capacity_; }

  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }

  void push_back(T&& value) { emplace_back(std::move(value)); }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) grow();
    T* at = slots_ + wrap(head_ + size_);
    ::new (static_cast<void*>(at)) T(std::forward<Args>(args)...);
    ++size_;
    return *at;
  }

  void pop_front() {
    std::destroy_at(slots_ + head_);
    head_ = wrap(head_ + 1);
    --size_;
  }

  // Makes room for `n` values at least: until then pushing moves no value (references to
  // queued values stay valid).
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    std::size_t bigger = capacity_ == 0 ? 4 : capacity_ * 2;
    while (bigger < n) bigger *= 2;
    grow_to(bigger);
  }

  void clear() {
    while (size_ != 0) pop_front();
    head_ = 0;
  }

  void swap(RingQueue& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  // The capacity is 0 or a power of two.
  std::size_t wrap(std::size_t i) const { return i & (capacity_ - 1); }

  void grow() { grow_to(capacity_ == 0 ? 4 : capacity_ * 2); }

  void grow_to(std::size_t bigger) {
    std::allocator<T> alloc;
    T* moved = alloc.allocate(bigger);
    for (std::size_t i = 0; i < size_; ++i) {
      T* from = slots_ + wrap(head_ + i);
      ::new (static_cast<void*>(moved + i)) T(std::move(*from));
      std::destroy_at(from);
    }
    if (slots_) alloc.deallocate(slots_, capacity_);
    slots_ = moved;
    capacity_ = bigger;
    head_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zelk::transport::detail
