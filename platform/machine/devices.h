#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace cbus {

// A device on the I/O bus. `offset` is the port minus the base of the device's range.
class IoDevice {
  public:
    virtual ~IoDevice() = default;
    virtual std::uint8_t ioRead(std::uint16_t offset) = 0;
    virtual void ioWrite(std::uint16_t offset, std::uint8_t value) = 0;
    // String moves (rep insb / outsb): the device may serve a leading run of the byte accesses
    // at once. It charges the clock for each access it serves (`costNs` apiece) exactly as that
    // many single accesses would, and returns how many it served; 0 makes the caller do the next
    // access as a single one. A run ends before the next scheduled event (a single access lets
    // it run first), so the caller does not ask while one is due by the first access. The
    // default serves none.
    virtual std::size_t ioReadRun(std::uint16_t, std::span<std::uint8_t>, std::uint64_t) {
        return 0;
    }
    virtual std::size_t ioWriteRun(std::uint16_t, std::span<const std::uint8_t>, std::uint64_t) {
        return 0;
    }
};

// A device decoded in physical memory (a memory window). `width` is 1, 2 or 4 bytes,
// little-endian; `offset` is relative to the start of the mapping.
class MemoryDevice {
  public:
    virtual ~MemoryDevice() = default;
    virtual std::uint32_t memRead(std::uint32_t offset, int width) = 0;
    virtual void memWrite(std::uint32_t offset, std::uint32_t value, int width) = 0;
    // 32-bit block moves from `offset` upward (buffer.size() a multiple of 4): as the string
    // moves above, a leading run of word accesses served at once; returns the words served.
    virtual std::size_t memReadRun(std::uint32_t, std::span<std::uint8_t>, std::uint64_t) {
        return 0;
    }
    virtual std::size_t memWriteRun(std::uint32_t, std::span<const std::uint8_t>, std::uint64_t) {
        return 0;
    }
};

}  // namespace cbus
