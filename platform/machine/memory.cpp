/*
 * Backs physical memory with an anonymous mapping that is zeroed lazily, and routes each access
 * either to a device window or to RAM. A window access charges the window's cost on the scheduler
 * before the device sees it, while RAM only runs events already due. Word block moves find the
 * window once and let the device serve runs. ram() hands out raw spans and throws past the end.
 */
#include "platform/machine/memory.h"

#include <sys/mman.h>

#include <new>
#include <stdexcept>

#include "platform/machine/machine.h"

namespace cbus {

LazyZeroBytes::LazyZeroBytes(std::size_t size) : size_(size) {
    if (size_ == 0) {
        return;
    }
    // A private anonymous mapping reads as zero and, with MAP_NORESERVE, is backed only as pages
    // are touched, so a large memory size costs little until it is used.
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        throw std::bad_alloc();
    }
    data_ = static_cast<std::uint8_t*>(p);
}

LazyZeroBytes::~LazyZeroBytes() {
    if (data_ != nullptr) {
        ::munmap(data_, size_);
    }
}

PhysicalMemory::PhysicalMemory(Machine& machine, std::uint32_t size)
    : machine_(machine), storage_(size), ram_(storage_.bytes()) {}

void PhysicalMemory::mapDevice(std::uint32_t base, std::uint32_t size, MemoryDevice& device,
                               std::uint64_t costNs) {
    // find() returns the first mapped window that holds an address.
    windows_.push_back({base, size, &device, costNs});
}

const PhysicalMemory::Window* PhysicalMemory::find(std::uint32_t address) const {
    for (const auto& w : windows_) {
        // Subtracting before comparing keeps base + size from overflowing near the top of the
        // 32-bit space.
        if (address >= w.base && address - w.base < w.size) {
            return &w;
        }
    }
    return nullptr;
}

std::uint32_t PhysicalMemory::read(std::uint32_t address, int width) {
    if (const Window* w = find(address)) {
        machine_.scheduler().advance(w->costNs);
        return w->device->memRead(address - w->base, width);
    }
    // RAM charges no time of its own but still runs due events, so a program polling memory sees
    // the devices move.
    machine_.scheduler().runDue();
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        std::uint64_t a = std::uint64_t{address} + i;
        // Bytes past the end of RAM read as 0xFF, so a 4-byte read that straddles the end mixes
        // RAM bytes with 0xFF.
        std::uint32_t byte = a < ram_.size() ? ram_[a] : 0xFF;
        value |= byte << (8 * i);
    }
    return value;
}

void PhysicalMemory::write(std::uint32_t address, std::uint32_t value, int width) {
    if (const Window* w = find(address)) {
        machine_.scheduler().advance(w->costNs);
        w->device->memWrite(address - w->base, value, width);
        return;
    }
    machine_.scheduler().runDue();
    for (int i = 0; i < width; ++i) {
        std::uint64_t a = std::uint64_t{address} + i;
        if (a < ram_.size()) {
            ram_[a] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
}

// The window that holds all `bytes` from `address`, if one does: a move inside it goes to the
// device word by word without looking the window up again.
const PhysicalMemory::Window* PhysicalMemory::windowHolding(std::uint32_t address,
                                                            std::size_t bytes) const {
    const Window* w = find(address);
    // In 64 bits, a window at 0xD0000 of 0x2000 bytes holds 16 bytes from 0xD1FF0 (0x1FF0 + 16 =
    // 0x2000) but not 20.
    return w != nullptr && std::uint64_t{address} - w->base + bytes <= w->size ? w : nullptr;
}

void PhysicalMemory::readWords(std::uint32_t address, std::span<std::uint8_t> buffer) {
    const std::size_t words = buffer.size() / 4;
    // With no window holding the whole move, w is null and each word goes through read(), which
    // looks up its window or RAM again.
    const Window* w = windowHolding(address, words * 4);
    for (std::size_t i = 0; i < words;) {
        const auto at = static_cast<std::uint32_t>(address + i * 4);
        // With an event due within one word's cost, the word is done singly so that the event runs
        // first, as in I/O string moves.
        if (w != nullptr && !machine_.scheduler().dueWithin(w->costNs)) {
            const std::size_t run = w->device->memReadRun(
                at - w->base, buffer.subspan(i * 4, (words - i) * 4), w->costNs);
            if (run != 0) {
                i += run;
                continue;
            }
        }
        std::uint32_t v = 0;
        if (w != nullptr) {
            machine_.scheduler().advance(w->costNs);
            v = w->device->memRead(at - w->base, 4);
        } else {
            v = read(at, 4);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            buffer[i * 4 + k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
        ++i;
    }
}

void PhysicalMemory::writeWords(std::uint32_t address, std::span<const std::uint8_t> buffer) {
    const std::size_t words = buffer.size() / 4;
    const Window* w = windowHolding(address, words * 4);
    for (std::size_t i = 0; i < words;) {
        const auto at = static_cast<std::uint32_t>(address + i * 4);
        if (w != nullptr && !machine_.scheduler().dueWithin(w->costNs)) {
            const std::size_t run = w->device->memWriteRun(
                at - w->base, buffer.subspan(i * 4, (words - i) * 4), w->costNs);
            if (run != 0) {
                i += run;
                continue;
            }
        }
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            v |= std::uint32_t{buffer[i * 4 + k]} << (8 * k);
        }
        if (w != nullptr) {
            machine_.scheduler().advance(w->costNs);
            w->device->memWrite(at - w->base, v, 4);
        } else {
            write(at, v, 4);
        }
        ++i;
    }
}

std::span<std::uint8_t> PhysicalMemory::ram(std::uint32_t address, std::uint32_t length) {
    // A span that does not fit throws instead of being shortened; toMemoryInPlace checks this
    // bound before it asks.
    if (std::uint64_t{address} + length > ram_.size()) {
        throw std::out_of_range("physical address beyond RAM");
    }
    return ram_.subspan(address, length);
}

}  // namespace cbus
