#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/machine/devices.h"
#include "platform/machine/scheduler.h"

namespace cbus {

// The processor's I/O space: port ranges decoded to devices. Every access first charges its
// cost on the clock, which runs whatever the devices scheduled meanwhile, and then reaches
// the device, so a polling loop sees the hardware move.
class IoSpace {
  public:
    // `unmappedCostNs`: what an access to a port nothing decodes costs.
    IoSpace(Scheduler& clock, std::uint64_t unmappedCostNs)
        : clock_(clock), unmappedCostNs_(unmappedCostNs) {}

    // `costNs` is charged per byte access; a device may map several disjoint ranges.
    void map(std::uint16_t base, std::uint16_t length, IoDevice& device, std::uint64_t costNs);
    void unmapAll() {
        ranges_.clear();
        last_ = {};
    }

    std::uint8_t read(std::uint16_t port) {
        ++accesses_;
        const Decoded d = decode(port);
        clock_.advance(d.costNs);
        return d.device ? d.device->ioRead(d.offset) : std::uint8_t{0xFF};  // floats high
    }
    void write(std::uint16_t port, std::uint8_t value) {
        ++accesses_;
        const Decoded d = decode(port);
        clock_.advance(d.costNs);
        if (d.device) {
            d.device->ioWrite(d.offset, value);
        }
    }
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
    // How an access decodes: the device (nullptr: nothing answers), the port's offset in its
    // range and the access cost.
    struct Decoded {
        IoDevice* device = nullptr;  // not owned
        std::uint16_t offset = 0;
        std::uint64_t costNs = 0;
    };
    const Range* find(std::uint16_t port) const;
    // A polling loop reads the ports of one device again and again: the range that decoded the
    // last access answers with one compare (mapping a range forgets it).
    Decoded decode(std::uint16_t port) {
        const std::uint32_t offset = std::uint32_t{port} - last_.base;  // below: wraps high
        if (offset < last_.length) {
            return {last_.device, static_cast<std::uint16_t>(offset), last_.costNs};
        }
        return decodeSlow(port);
    }
    Decoded decodeSlow(std::uint16_t port);

    Scheduler& clock_;
    std::uint64_t unmappedCostNs_;
    std::vector<Range> ranges_;
    Range last_{};  // length 0: none
    std::uint64_t accesses_ = 0;
};

}  // namespace cbus
