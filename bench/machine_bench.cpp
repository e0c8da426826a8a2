// A 64 KiB READ(10) end to end on the simulated machine, in each data path: host time per request
// (the benchmark's own figure) beside what the run cost in simulated time, machine events and
// interrupts. The event count is the figure that shows data moving in blocks.
// A 4 KiB READ(10) after 0 and after 4,000 earlier requests: the port driver keeps only live
// requests, so the cost of one must not grow with the run behind it.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/board/board.h"
#include "platform/machine/machine.h"
#include "platform/port/sim_port.h"
#include "platform/scsi/bus.h"
#include "platform/scsi/disk.h"

namespace {

struct Stack {
    cbus::Machine machine;
    cbus::scsi::Bus bus{machine};
    std::unique_ptr<cbus::Board> board;
    std::unique_ptr<cbus::scsi::Disk> disk;
    std::unique_ptr<cbus::port::SimPort> port;

    explicit Stack(cbus::BoardKind kind) {
        machine.trace().setRecording(false);
        cbus::BoardSettings b;
        b.kind = kind;
        board = std::make_unique<cbus::Board>(machine, bus, b);
        cbus::scsi::TargetSettings t;
        t.id = 0;
        disk = std::make_unique<cbus::scsi::Disk>(
            bus, t, std::make_shared<cbus::scsi::BlockImage>(4096, 512, 0));
        bus.attach(*disk);
        cbus::port::SimPortSettings s;
        s.registry.ioStart = b.ioBase;
        s.registry.dmaChannel = b.dmaChannel;
        s.registry.interruptLevel = static_cast<std::uint32_t>(board->interruptLevel());
        s.scanLuns = 1;
        port = std::make_unique<cbus::port::SimPort>(machine, s);
        if (port->load() != 0) {
            throw std::runtime_error("no adapter found");
        }
        port->scan();
    }
};

std::vector<std::uint8_t> read10(std::uint32_t lba, std::uint8_t blocks) {
    return {0x28, 0, 0,      0, static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba),
            0,    0, blocks, 0};
}

// One READ(10) of `blocks` run to its end; whether it succeeded. Its result is taken, as a class
// driver takes it, so the port driver keeps nothing of it.
bool readBlocks(Stack& stack, std::uint32_t lba, std::uint8_t blocks) {
    cbus::port::Request r;
    r.target = 0;
    r.cdb = read10(lba, blocks);
    r.flags = SRB_FLAGS_DATA_IN;
    r.length = blocks * 512u;
    const auto id = stack.port->submit(std::move(r));
    return stack.port->run() && stack.port->take(id).value().srbStatus == SRB_STATUS_SUCCESS;
}

void Read64K(benchmark::State& state) {
    const auto kind = static_cast<cbus::BoardKind>(state.range(0));
    Stack stack(kind);
    const std::uint64_t events0 = stack.machine.scheduler().eventsRun();
    const std::uint64_t time0 = stack.machine.scheduler().now();
    const std::uint64_t interrupts0 = stack.port->interruptsServed();
    std::uint32_t lba = 0;
    for (auto _ : state) {
        if (!readBlocks(stack, lba, 128)) {
            state.SkipWithError("the read did not succeed");
            break;
        }
        lba = (lba + 128) % 3968;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["events/req"] =
        static_cast<double>(stack.machine.scheduler().eventsRun() - events0) / n;
    state.counters["sim_us/req"] =
        static_cast<double>(stack.machine.scheduler().now() - time0) / 1000.0 / n;
    state.counters["irq/req"] =
        static_cast<double>(stack.port->interruptsServed() - interrupts0) / n;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
    state.SetLabel(kind == cbus::BoardKind::Plain  ? "plain (system DMA)"
                   : kind == cbus::BoardKind::Fifo ? "FIFO port"
                                                   : "window");
}
BENCHMARK(Read64K)
    ->Arg(static_cast<int>(cbus::BoardKind::Plain))
    ->Arg(static_cast<int>(cbus::BoardKind::Fifo))
    ->Arg(static_cast<int>(cbus::BoardKind::Window))
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

void Read4KAfterEarlierRequests(benchmark::State& state) {
    Stack stack(cbus::BoardKind::Window);
    const auto earlier = static_cast<std::uint32_t>(state.range(0));
    for (std::uint32_t n = 0; n < earlier; ++n) {
        if (!readBlocks(stack, (n * 8) % 4000, 8)) {
            state.SkipWithError("an earlier read did not succeed");
            return;
        }
    }
    std::uint32_t lba = 0;
    for (auto _ : state) {
        if (!readBlocks(stack, lba, 8)) {
            state.SkipWithError("the read did not succeed");
            break;
        }
        lba = (lba + 8) % 4000;
    }
    state.counters["held_results"] = static_cast<double>(stack.port->heldResults());
    state.counters["buffer_bytes"] = static_cast<double>(stack.port->bufferBytesInUse());
}
BENCHMARK(Read4KAfterEarlierRequests)
    ->Arg(0)
    ->Arg(4000)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
