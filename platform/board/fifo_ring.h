#pragma once

// The board FIFO's storage: a ring of bytes copied in and out in runs (two memcpy at most, at
// the wrap). It holds the board's 4 KB; a host that keeps the controller running through a
// path it switched away from can push more than that, and the ring then grows instead of
// dropping bytes, so what the host reads back stays what the bus delivered.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace cbus::board {

class FifoRing {
  public:
    explicit FifoRing(std::size_t capacity) : storage_(capacity) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() {
        head_ = 0;
        size_ = 0;
    }

    // The free space after the last byte, where `n` bytes can go without a wrap or a growth;
    // empty where they cannot. Bytes written there are pushed by push() of that same span.
    std::span<std::uint8_t> tailSpace(std::size_t n) {
        const std::size_t cap = storage_.size();
        const std::size_t tail = (head_ + size_) % cap;
        if (size_ + n > cap || tail + n > cap) {
            return {};
        }
        return {storage_.data() + tail, n};
    }

    void push(std::span<const std::uint8_t> bytes) {
        if (!bytes.empty() && bytes.data() == storage_.data() + (head_ + size_) % storage_.size()) {
            size_ += bytes.size();  // written in place (tailSpace)
            return;
        }
        if (size_ + bytes.size() > storage_.size()) {
            grow(size_ + bytes.size());
        }
        const std::size_t cap = storage_.size();
        const std::size_t tail = (head_ + size_) % cap;
        const std::size_t first = std::min(bytes.size(), cap - tail);
        copy(storage_.data() + tail, bytes.data(), first);
        copy(storage_.data(), bytes.data() + first, bytes.size() - first);
        size_ += bytes.size();
    }
    void push(std::uint8_t b) { push(std::span(&b, 1)); }

    // Takes out bytes.size() bytes; the caller makes sure the ring holds them.
    void pop(std::span<std::uint8_t> bytes) {
        const std::size_t cap = storage_.size();
        const std::size_t first = std::min(bytes.size(), cap - head_);
        copy(bytes.data(), storage_.data() + head_, first);
        copy(bytes.data() + first, storage_.data(), bytes.size() - first);
        head_ = (head_ + bytes.size()) % cap;
        size_ -= bytes.size();
    }
    std::uint8_t pop() {
        std::uint8_t b = 0;
        pop(std::span(&b, 1));
        return b;
    }

  private:
    static void copy(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
        if (n != 0) {
            std::memcpy(to, from, n);
        }
    }
    void grow(std::size_t need) {
        std::vector<std::uint8_t> bigger(std::max(need, storage_.size() * 2));
        const std::size_t n = size_;
        pop(std::span(bigger.data(), n));
        storage_ = std::move(bigger);
        head_ = 0;
        size_ = n;
    }

    std::vector<std::uint8_t> storage_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace cbus::board
