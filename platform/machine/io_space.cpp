/*
 * Decodes port accesses to mapped device ranges and carries out string moves. Each move decodes
 * its port once, then alternates between runs the device serves and single charged accesses until
 * the buffer is done. An unmapped port goes through read()/write() byte by byte at the unmapped
 * cost.
 */
#include "platform/machine/io_space.h"

#include <stdexcept>

namespace cbus {

void IoSpace::map(std::uint16_t base, std::uint16_t length, IoDevice& device,
                  std::uint64_t costNs) {
    for (const auto& r : ranges_) {
        // The ranges are half-open. Base 0x100 with length 8 and base 0x107 with length 2 overlap,
        // but a range starting at base 0x108 does not.
        if (base < r.base + r.length && r.base < base + length) {
            throw std::invalid_argument("overlapping I/O ranges");
        }
    }
    ranges_.push_back({base, length, &device, costNs});
    last_ = {};
}

const IoSpace::Range* IoSpace::find(std::uint16_t port) const {
    for (const auto& r : ranges_) {
        if (port >= r.base && port < r.base + r.length) {
            return &r;
        }
    }
    return nullptr;
}

IoSpace::Decoded IoSpace::decodeSlow(std::uint16_t port) {
    const Range* r = find(port);
    if (!r) {
        return {nullptr, 0, unmappedCostNs_};
    }
    last_ = *r;
    return {r->device, static_cast<std::uint16_t>(port - r->base), r->costNs};
}

void IoSpace::readString(std::uint16_t port, std::span<std::uint8_t> buffer) {
    const Range* r = find(port);
    if (!r) {
        for (auto& b : buffer) {
            b = read(port);
        }
        return;
    }
    const auto offset = static_cast<std::uint16_t>(port - r->base);
    std::size_t done = 0;
    while (done < buffer.size()) {
        // When an event falls within one access's cost, no run is asked for. The access is then
        // done singly, so advance() runs that event before the device sees it. A device that
        // returns 0 is handled the same way.
        const std::size_t run = clock_.dueWithin(r->costNs)
                                    ? 0
                                    : r->device->ioReadRun(offset, buffer.subspan(done), r->costNs);
        if (run != 0) {
            // The device has already charged the clock for the accesses it served, so only the
            // access count is added here.
            accesses_ += run;
            done += run;
            continue;
        }
        ++accesses_;
        clock_.advance(r->costNs);
        buffer[done++] = r->device->ioRead(offset);
    }
}

void IoSpace::writeString(std::uint16_t port, std::span<const std::uint8_t> buffer) {
    const Range* r = find(port);
    if (!r) {
        for (auto b : buffer) {
            write(port, b);
        }
        return;
    }
    const auto offset = static_cast<std::uint16_t>(port - r->base);
    std::size_t done = 0;
    while (done < buffer.size()) {
        const std::size_t run =
            clock_.dueWithin(r->costNs)
                ? 0
                : r->device->ioWriteRun(offset, buffer.subspan(done), r->costNs);
        if (run != 0) {
            accesses_ += run;
            done += run;
            continue;
        }
        ++accesses_;
        clock_.advance(r->costNs);
        r->device->ioWrite(offset, buffer[done++]);
    }
}

}  // namespace cbus
