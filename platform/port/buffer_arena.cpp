/*
 * Carves request buffers out of the RAM above `base`, keeping a coalesced free map of start to
 * size. allocate takes the first free block that fits, fills both guards and returns the address
 * just past the leading guard; release poisons the whole block and queues it in a first-in,
 * first-out quarantine. When more than kQuarantined wait, or allocate finds no fit, the oldest
 * block is checked for its poison and merged back into the free map. sweep checks every
 * quarantined block and re-poisons damaged ones, and each damaged block's owner is reported
 * through spoiled_. release rebuilds the block from the address and length it is given, so they
 * must match an earlier allocate.
 */
#include "platform/port/buffer_arena.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace cbus::port {

BufferArena::BufferArena(PhysicalMemory& memory, std::uint32_t base, Spoiled spoiled)
    : memory_(memory), spoiled_(std::move(spoiled)) {
    // A base at or past the end of RAM leaves the free map empty, so the first allocate evicts
    // nothing and throws.
    if (base < memory_.size()) {
        free_.emplace(base, memory_.size() - base);
    }
}

std::uint32_t BufferArena::blockSize(std::uint32_t length) {
    // Guards on both sides, rounded up to 16: length 100 gives 100 + 128 = 228, rounded to 240;
    // with a 16-aligned base every block start stays 16-aligned.
    return (length + 2 * kGuard + 15) & ~15u;
}

std::uint32_t BufferArena::allocate(std::uint32_t length) {
    const std::uint32_t need = blockSize(length);
    // Each failed search evicts one quarantined block, which may merge into a fit; it throws only
    // once the quarantine is empty.
    for (;;) {
        // First fit: the live buffers are few, so the free list stays short.
        auto it = std::find_if(free_.begin(), free_.end(),
                               [&](const auto& f) { return f.second >= need; });
        if (it != free_.end()) {
            const std::uint32_t start = it->first;
            const std::uint32_t left = it->second - need;
            free_.erase(it);
            // An exact fit leaves no remainder entry.
            if (left > 0) {
                free_.emplace(start + need, left);
            }
            inUse_ += need;
            // The guards (the tail one with the rounding past it); the buffer's own bytes are
            // its owner's to fill.
            auto all = memory_.ram(start, need);
            std::fill_n(all.begin(), kGuard, kGuardByte);
            // The tail guard runs to the block's end: length 100 in a 240-byte block fills bytes
            // 164 to 239, 76 bytes.
            std::fill(all.begin() + kGuard + length, all.end(), kGuardByte);
            return start + kGuard;
        }
        if (quarantine_.empty()) {
            throw std::length_error("request buffers exceed the machine's memory");
        }
        evictOldest();
    }
}

bool BufferArena::guardsKept(std::uint32_t address, std::uint32_t length) const {
    // The span covers length plus both guards, so rounding bytes past the tail guard are not
    // checked here.
    auto all = memory_.ram(address - kGuard, length + 2 * kGuard);
    auto isGuard = [](std::uint8_t b) { return b == kGuardByte; };
    return std::all_of(all.begin(), all.begin() + kGuard, isGuard) &&
           std::all_of(all.end() - kGuard, all.end(), isGuard);
}

void BufferArena::release(std::uint32_t address, std::uint32_t length, std::uint32_t owner) {
    // The block is rebuilt from the buffer address and length, as blockSize computed it at
    // allocate.
    const Released r{address - kGuard, blockSize(length), owner};
    inUse_ -= r.size;
    auto all = memory_.ram(r.start, r.size);
    std::fill(all.begin(), all.end(), kPoisonByte);
    quarantine_.push_back(r);
    // Beyond kQuarantined, the oldest block leaves quarantine and its memory becomes free.
    if (quarantine_.size() > kQuarantined) {
        evictOldest();
    }
}

bool BufferArena::check(const Released& r, bool restore) {
    auto all = memory_.ram(r.start, r.size);
    // Every run ends with a sweep of the whole quarantine, so the comparison goes by memcmp
    // against a poisoned block rather than byte by byte.
    static constexpr std::size_t kChunk = 4096;
    // A function-local static, filled once and reused by every check.
    static const std::array<std::uint8_t, kChunk> poison = [] {
        std::array<std::uint8_t, kChunk> a{};
        a.fill(kPoisonByte);
        return a;
    }();
    bool kept = true;
    // Stops at the first chunk that differs.
    for (std::size_t at = 0; kept && at < all.size(); at += kChunk) {
        const std::size_t n = std::min(kChunk, all.size() - at);
        kept = std::memcmp(all.data() + at, poison.data(), n) == 0;
    }
    if (!kept) {
        spoiled_(r.owner);
        // Eviction passes false: the block is freed next, so restoring its poison has no use.
        if (restore) {
            std::fill(all.begin(), all.end(), kPoisonByte);
        }
    }
    return kept;
}

void BufferArena::sweep() {
    for (const Released& r : quarantine_) {
        check(r, true);
    }
}

void BufferArena::evictOldest() {
    const Released r = quarantine_.front();
    quarantine_.pop_front();
    check(r, false);
    free(r.start, r.size);
}

void BufferArena::free(std::uint32_t start, std::uint32_t size) {
    // The first free block at or after start; it is merged if it begins where this one ends.
    auto next = free_.lower_bound(start);
    if (next != free_.end() && start + size == next->first) {
        size += next->second;
        next = free_.erase(next);
    }
    // After the erase, next is the block past the merged range, so prev is still the block before
    // start: freeing 50..99 beside free blocks at 0..49 and 100..149 yields one block of 150 at 0.
    if (next != free_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == start) {
            prev->second += size;
            return;
        }
    }
    free_.emplace(start, size);
}

}  // namespace cbus::port
