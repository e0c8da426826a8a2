/*
 * Keeps the channels of the system DMA controller. program() loads a channel and flush() stops it
 * and reports what is left. Every byte move watches its memory cycles first, then copies to or
 * from RAM, and then moved() advances the address and count. toMemoryInPlace hands out a RAM span
 * that a matching toMemory call then only counts; program and flush drop that handout.
 */
#include "platform/machine/dma.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/machine/machine.h"

namespace cbus {

void DmaController::program(int channel, std::uint32_t address, std::uint32_t count,
                            DmaDirection direction) {
    auto& c = channels_.at(channel);
    // A zero count starts the channel at terminal count, because moved() only flags terminal count
    // on the move that brings the count to 0. Reprogramming drops any handed-out span, since that
    // span points at the old address.
    c = Channel{true, count == 0, direction, address, count};
    inPlace_ = {};
    if (machine_.trace().on(TraceCategory::Dma)) {
        machine_.trace().record("dma", "program",
                                {static_cast<std::uint32_t>(channel), address, count,
                                 direction == DmaDirection::ToDevice ? 1u : 0u});
    }
}

std::uint32_t DmaController::flush(int channel) {
    auto& c = channels_.at(channel);
    // A stopped channel reports no residual, so a second flush returns 0.
    const std::uint32_t residual = c.enabled ? c.count : 0;
    c.enabled = false;
    inPlace_ = {};
    if (machine_.trace().on(TraceCategory::Dma)) {
        machine_.trace().record("dma", "flush", {static_cast<std::uint32_t>(channel), residual});
    }
    return residual;
}

std::uint32_t DmaController::remaining(int channel) const {
    const auto& c = channels_.at(channel);
    return c.enabled ? c.count : 0;
}

std::uint64_t DmaController::nsPerByte() const {
    return machine_.costs().dmaByteNs;
}

void DmaController::watch(int channel, std::size_t n) const {
    const auto& c = channels_.at(channel);
    if (watcher_ && n > 0) {
        watcher_(channel, c.address, static_cast<std::uint32_t>(n), c.direction);
    }
}

void DmaController::moved(int channel, std::size_t n) {
    auto& c = channels_.at(channel);
    // Callers clamp n to the count first. With a count of 512, moves of 500 and then 12 flag
    // terminal count on the second move only.
    c.address += static_cast<std::uint32_t>(n);
    c.count -= static_cast<std::uint32_t>(n);
    if (c.count == 0 && !c.terminalCount) {
        c.terminalCount = true;
        if (machine_.trace().on(TraceCategory::Dma)) {
            machine_.trace().record("dma", "terminal-count", {static_cast<std::uint32_t>(channel)});
        }
    }
}

std::span<std::uint8_t> DmaController::toMemoryInPlace(int channel, std::size_t n) {
    const auto& c = channels_.at(channel);
    // Refuses rather than shortens. With 100 bytes left, asking for 200 gives an empty span, and
    // the caller's toMemory then moves only 100. The RAM bound keeps ram() from throwing.
    if (!c.enabled || c.direction != DmaDirection::FromDevice || n == 0 || n > c.count ||
        std::uint64_t{c.address} + n > machine_.memory().size()) {
        return {};
    }
    watch(channel, n);
    const auto at = machine_.memory().ram(c.address, static_cast<std::uint32_t>(n));
    inPlace_ = {channel, c.address, at.data(), n};
    return at;
}

std::size_t DmaController::toMemory(int channel, std::span<const std::uint8_t> bytes) {
    auto& c = channels_.at(channel);
    if (!c.enabled || c.direction != DmaDirection::FromDevice) {
        return 0;
    }
    // The handout is used up whether or not it matches, so an older span is never counted on a
    // later call.
    const InPlace handed = std::exchange(inPlace_, {});
    // Only the exact span handed out, with the channel's address unchanged, skips the watch and
    // the copy: its bytes are already in RAM and were watched.
    if (handed.channel == channel && handed.address == c.address && handed.data == bytes.data() &&
        handed.length == bytes.size()) {
        moved(channel, bytes.size());  // watched, and written where they belong
        return bytes.size();
    }
    // Bytes beyond the remaining count are not taken, and the smaller number is returned so the
    // device knows how many moved.
    const std::size_t n = std::min<std::size_t>(bytes.size(), c.count);
    watch(channel, n);
    auto dst = machine_.memory().ram(c.address, static_cast<std::uint32_t>(n));
    std::copy_n(bytes.begin(), n, dst.begin());
    moved(channel, n);
    return n;
}

std::size_t DmaController::fromMemory(int channel, std::span<std::uint8_t> bytes) {
    auto& c = channels_.at(channel);
    if (!c.enabled || c.direction != DmaDirection::ToDevice) {
        return 0;
    }
    const std::size_t n = std::min<std::size_t>(bytes.size(), c.count);
    watch(channel, n);
    auto src = machine_.memory().ram(c.address, static_cast<std::uint32_t>(n));
    std::copy_n(src.begin(), n, bytes.begin());
    moved(channel, n);
    return n;
}

}  // namespace cbus
