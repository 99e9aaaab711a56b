#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "core/kept_nodes.h"

namespace zelk::p2p::detail {

// A byte queue for read paths: bytes are appended at the back (prepare, then commit) and
// consumed from the front. Growing it does not zero memory, and consumed space is reused
// by moving the (usually short) unread rest to the front.
class ByteBuffer {
 public:
  // What a buffer made with kKeptFirst takes first while it needs no more.
  static constexpr std::size_t kKeptBlockSize = 512;
  struct KeptFirst {};
  static constexpr KeptFirst kKeptFirst{};

  ByteBuffer() = default;
  // A buffer made and dropped with every call that usually holds a few small pieces (what
  // comes for a stream before its reader runs): its first storage is a block of
  // kKeptBlockSize kept by the thread (KeptBlocks), not one from the allocator.
  explicit ByteBuffer(KeptFirst) : kept_first_(true) {}
  ~ByteBuffer() { free(); }
  ByteBuffer(ByteBuffer&& o) noexcept
      : buf_(std::exchange(o.buf_, nullptr)),
        cap_(std::exchange(o.cap_, 0)),
        begin_(std::exchange(o.begin_, 0)),
        end_(std::exchange(o.end_, 0)),
        kept_first_(o.kept_first_),
        in_kept_(std::exchange(o.in_kept_, false)) {}
  ByteBuffer& operator=(ByteBuffer&& o) noexcept {
    if (this != &o) {
      free();
      buf_ = std::exchange(o.buf_, nullptr);
      cap_ = std::exchange(o.cap_, 0);
      begin_ = std::exchange(o.begin_, 0);
      end_ = std::exchange(o.end_, 0);
      kept_first_ = o.kept_first_;
      in_kept_ = std::exchange(o.in_kept_, false);
    }
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  std::uint8_t* data() { return buf_ + begin_; }
  const std::uint8_t* data() const { return buf_ + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }

  // Writable space of at least `n` bytes after the unread ones.
  std::span<std::uint8_t> prepare(std::size_t n) {
    if (cap_ - end_ < n) {
      std::size_t unread = size();
      if (cap_ - unread >= n && begin_ > 0) {
        std::memmove(buf_, buf_ + begin_, unread);
      } else {
        std::size_t cap = std::max(cap_ * 2, unread + n);
        const bool kept = buf_ == nullptr && kept_first_ && cap <= kKeptBlockSize;
        std::uint8_t* bigger = nullptr;
        if (kept) {
          bigger = static_cast<std::uint8_t*>(KeptBlocks<FirstBlock>::take());
          cap = kKeptBlockSize;
        } else {
          bigger = new std::uint8_t[cap];
        }
        if (unread) std::memcpy(bigger, buf_ + begin_, unread);
        free();
        buf_ = bigger;
        in_kept_ = kept;
        cap_ = cap;
      }
      begin_ = 0;
      end_ = unread;
    }
    return {buf_ + end_, cap_ - end_};
  }
  // Writable space after the unread bytes for a read that takes what comes: the space already
  // there while it holds at least `least` bytes, else at least `want` as prepare makes it. A
  // bulk reader whose reads leave part of a frame unread moves that part to the front only
  // when the space behind it runs low, not before every read.
  std::span<std::uint8_t> prepare_some(std::size_t least, std::size_t want) {
    if (cap_ - end_ >= least) return {buf_ + end_, cap_ - end_};
    return prepare(want);
  }
  void commit(std::size_t n) { end_ += n; }
  void append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    auto room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
  }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

 private:
  struct FirstBlock {
    std::uint8_t bytes[kKeptBlockSize];
  };
  void free() {
    if (buf_ == nullptr) return;
    if (in_kept_) {
      KeptBlocks<FirstBlock>::give(buf_);
    } else {
      delete[] buf_;
    }
  }

  std::uint8_t* buf_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool kept_first_ = false;
  bool in_kept_ = false;  // buf_ is a kept block
};

}  // namespace zelk::p2p::detail
