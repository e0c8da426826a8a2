// Request buffers in the simulated machine's physical memory, as the port driver hands them to
// the miniport: each between guard bytes, and each given back kept poisoned and unowned for a
// while, so that a late write by the driver or by DMA shows.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>

#include "platform/machine/memory.h"

namespace cbus::port {

class BufferArena {
  public:
    // Bytes of a known pattern on each side of a buffer: a write outside the buffer changes them.
    static constexpr std::uint32_t kGuard = 64;
    static constexpr std::uint8_t kGuardByte = 0xA5;
    // What a given-back buffer holds until it is given again.
    static constexpr std::uint8_t kPoisonByte = 0xDB;
    // Buffers given back that stay unowned before their memory may be reused.
    static constexpr std::size_t kQuarantined = 16;

    // `spoiled` hears of the owner of each given-back buffer found written to.
    using Spoiled = std::function<void(std::uint32_t owner)>;

    BufferArena(PhysicalMemory& memory, std::uint32_t base, Spoiled spoiled);

    // A buffer of `length` (> 0) bytes between guards; its physical address. Its bytes are left
    // as they were: the caller fills them. Throws
    // std::length_error when memory is exhausted.
    std::uint32_t allocate(std::uint32_t length);
    // Whether both guards of the buffer at `address` still hold their pattern.
    bool guardsKept(std::uint32_t address, std::uint32_t length) const;
    // Gives the buffer back on behalf of `owner`: poisoned, then quarantined.
    void release(std::uint32_t address, std::uint32_t length, std::uint32_t owner);
    // Checks every quarantined buffer's poison (and restores it, so one write reports once).
    void sweep();

    // Bytes given out and not yet given back, guards included (a measure for long runs).
    std::uint64_t bytesInUse() const { return inUse_; }

  private:
    struct Released {
        std::uint32_t start;
        std::uint32_t size;
        std::uint32_t owner;
    };
    static std::uint32_t blockSize(std::uint32_t length);
    bool check(const Released& r, bool restore);
    void evictOldest();
    void free(std::uint32_t start, std::uint32_t size);

    PhysicalMemory& memory_;
    Spoiled spoiled_;
    std::map<std::uint32_t, std::uint32_t> free_;  // start -> size, coalesced
    std::deque<Released> quarantine_;
    std::uint64_t inUse_ = 0;
};

}  // namespace cbus::port
