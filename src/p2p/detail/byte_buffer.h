#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace zelk::p2p::detail {

// A byte queue for read paths: bytes are appended at the back (prepare, then commit) and
// consumed from the front. Growing it does not zero memory, and consumed space is reused
// by moving the (usually short) unread rest to the front.
class ByteBuffer {
 public:
  std::uint8_t* data() { return buf_.get() + begin_; }
  const std::uint8_t* data() const { return buf_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }

  // Writable space of at least `n` bytes after the unread ones.
  std::span<std::uint8_t> prepare(std::size_t n) {
    if (cap_ - end_ < n) {
      std::size_t unread = size();
      if (cap_ - unread >= n && begin_ > 0) {
        std::memmove(buf_.get(), buf_.get() + begin_, unread);
      } else {
        std::size_t cap = std::max(cap_ * 2, unread + n);
        std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[cap]);
        if (unread) std::memcpy(bigger.get(), buf_.get() + begin_, unread);
        buf_ = std::move(bigger);
        cap_ = cap;
      }
      begin_ = 0;
      end_ = unread;
    }
    return {buf_.get() + end_, cap_ - end_};
  }
  // Writable space after the unread bytes for a read that takes what comes: the space already
  // there while it holds at least `least` bytes, else at least `want` as prepare makes it. A
  // bulk reader whose reads leave part of a frame unread moves that part to the front only
  // when the space behind it runs low, not before every read.
  std::span<std::uint8_t> prepare_some(std::size_t least, std::size_t want) {
    if (cap_ - end_ >= least) return {buf_.get() + end_, cap_ - end_};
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
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace zelk::p2p::detail
