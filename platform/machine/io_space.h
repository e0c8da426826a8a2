#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/machine/devices.h"

namespace cbus {

class Machine;

// The processor's I/O space: port ranges decoded to devices. Every access first charges its
// cost on the clock, which runs whatever the devices scheduled meanwhile, and then reaches
// the device, so a polling loop sees the hardware move.
class IoSpace {
  public:
    explicit IoSpace(Machine& machine) : machine_(machine) {}

    // `costNs` is charged per byte access; a device may map several disjoint ranges.
    void map(std::uint16_t base, std::uint16_t length, IoDevice& device, std::uint64_t costNs);
    void unmapAll() {
        ranges_.clear();
        last_ = 0;
    }

    std::uint8_t read(std::uint16_t port);
    void write(std::uint16_t port, std::uint8_t value);
    // String moves (rep insb / outsb): one access per byte, each charged. The port is decoded
    // once per move (the ranges are fixed once the devices are built); the device serves what
    // it can in runs (IoDevice::ioReadRun), the rest one access at a time.
    void readString(std::uint16_t port, std::span<std::uint8_t> buffer);
    void writeString(std::uint16_t port, std::span<const std::uint8_t> buffer);

    std::uint64_t accesses() const { return accesses_; }

  private:
    struct Range {
        std::uint16_t base;
        std::uint16_t length;
        IoDevice* device;  // not owned
        std::uint64_t costNs;
    };
    const Range* find(std::uint16_t port) const;

    Machine& machine_;
    std::vector<Range> ranges_;
    // The range that decoded the last access: a polling loop hits the same port again and again.
    mutable std::size_t last_ = 0;
    std::uint64_t accesses_ = 0;
};

}  // namespace cbus
