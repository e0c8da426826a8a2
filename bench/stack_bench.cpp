// The whole stack side by side with the host's own copy: a 64 KiB memcpy and the patterned
// medium's 64 KiB fill, then READ(10) and WRITE(10) of 4 KiB and 64 KiB through the simulated port
// driver, the driver, the board, the controller, the bus and a disk, in each board mode, with 1 or
// 7 disks on the bus and after 0 or 100,000 earlier requests.
//
// Each request benchmark reports, besides the benchmark's own time per request:
//   host_us      processor time per request (this thread's, so a busy host does not inflate it)
//   x_memcpy     host_us over the processor time of a 64 KiB memcpy measured in the same run
//   sim_MBps     payload bytes over the simulated time the request took
//   ceil_MBps    the rate the machine's parameters allow on the mode's host data path (system
//                DMA cycle, FIFO port byte, window word), the bound sim_MBps cannot pass
//   sim_us/req, events/req, irq/req   simulated time, scheduler events, interrupts served
// The 100,000 earlier requests are TEST UNIT READY (no data), the cheapest request the whole
// stack runs, so the case measures the cost of a long-lived machine, not of its data.
//
// The disks' medium is either the computed pattern (medium:0), whose every byte is a 64-bit
// hash of its offset computed as it is read, or the same bytes held in memory (medium:1: every
// block written before the measurement, as a RAM disk or an image read into memory would be).
// The difference between the two rows is the pattern's own cost, not the stack's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/board/board.h"
#include "platform/machine/machine.h"
#include "platform/port/sim_port.h"
#include "platform/scsi/bus.h"
#include "platform/scsi/disk.h"
#include "platform/scsi/image.h"
#include "platform/scsi/scsi.h"

namespace {

constexpr std::size_t kCopyBytes = 64 * 1024;
constexpr std::uint32_t kDiskBlocks = 8192;
constexpr std::uint32_t kBlock = 512;

// Processor time of this thread, in nanoseconds: the figure a busy host does not inflate.
double cpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// The copy's buffers start on a cache line: where they do not, this host's memcpy of 64 KiB can
// take a third longer, and a buffer from the heap lands either way by chance, which made the
// reference (and every ratio to it) change from one case to the next.
struct alignas(64) CopyBlock {
    std::array<std::uint8_t, kCopyBytes> bytes;
};

// Processor nanoseconds of one 64 KiB memcpy on this host: the best of a few batches, so that a
// stray interruption does not inflate it.
double memcpyNs() {
    const auto from = std::make_unique<CopyBlock>();
    const auto to = std::make_unique<CopyBlock>();
    from->bytes.fill(0x5A);
    constexpr int kBatch = 200;
    double best = 1e30;
    for (int round = 0; round < 15; ++round) {
        const double t0 = cpuNs();
        for (int i = 0; i < kBatch; ++i) {
            std::memcpy(to->bytes.data(), from->bytes.data(), kCopyBytes);
            benchmark::ClobberMemory();
            from->bytes[static_cast<std::size_t>(i) % kCopyBytes] ^= 1;
        }
        best = std::min(best, (cpuNs() - t0) / kBatch);
    }
    return best;
}

void Memcpy64K(benchmark::State& state) {
    const auto from = std::make_unique<CopyBlock>();
    const auto to = std::make_unique<CopyBlock>();
    from->bytes.fill(0x5A);
    for (auto _ : state) {
        std::memcpy(to->bytes.data(), from->bytes.data(), kCopyBytes);
        benchmark::DoNotOptimize(to->bytes.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kCopyBytes);
}
BENCHMARK(Memcpy64K)->Unit(benchmark::kMicrosecond);

// The patterned medium's own cost: 64 KiB of its bytes computed, the share of a patterned READ
// that the in-memory rows do not pay.
void PatternFill64K(benchmark::State& state) {
    const auto to = std::make_unique<CopyBlock>();
    std::uint64_t offset = 0;
    for (auto _ : state) {
        cbus::scsi::BlockImage::fillPattern(7, offset, to->bytes);
        benchmark::DoNotOptimize(to->bytes.data());
        benchmark::ClobberMemory();
        offset += kCopyBytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kCopyBytes);
}
BENCHMARK(PatternFill64K)->Unit(benchmark::kMicrosecond);

// The host data path's ceiling in bytes per simulated microsecond (= MB/s).
double ceilingMBps(cbus::BoardKind kind, const cbus::MachineCosts& c) {
    switch (kind) {
        case cbus::BoardKind::Plain:
            return 1000.0 / static_cast<double>(c.dmaByteNs);
        case cbus::BoardKind::Fifo:
            return 1000.0 / static_cast<double>(c.fifoByteNs);
        case cbus::BoardKind::Window:
            return 4000.0 / static_cast<double>(c.windowWordNs);
    }
    return 0;
}

struct Stack {
    cbus::Machine machine;
    cbus::scsi::Bus bus{machine};
    std::unique_ptr<cbus::Board> board;
    std::vector<std::unique_ptr<cbus::scsi::Disk>> disks;
    std::unique_ptr<cbus::port::SimPort> port;

    Stack(cbus::BoardKind kind, int targets, bool inMemory) {
        machine.trace().setRecording(false);
        cbus::BoardSettings b;
        b.kind = kind;
        board = std::make_unique<cbus::Board>(machine, bus, b);
        for (int id = 0; id < targets; ++id) {
            cbus::scsi::TargetSettings t;
            t.id = static_cast<std::uint8_t>(id);
            const auto seed = static_cast<std::uint32_t>(id);
            auto image = std::make_shared<cbus::scsi::BlockImage>(kDiskBlocks, kBlock, seed);
            if (inMemory) {
                std::vector<std::uint8_t> all(std::size_t{kDiskBlocks} * kBlock);
                cbus::scsi::BlockImage::fillPattern(seed, 0, all);
                image->write(0, all);
            }
            disks.push_back(std::make_unique<cbus::scsi::Disk>(bus, t, std::move(image)));
            bus.attach(*disks.back());
        }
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
        // The disks report their power-on UNIT ATTENTION once, as a host expects after a scan.
        for (int id = 0; id < targets; ++id) {
            port->clearUnitAttention(static_cast<std::uint8_t>(id), 0);
        }
    }

    bool run(cbus::port::Request r) {
        const auto id = port->submit(std::move(r));
        if (!port->run()) {
            return false;
        }
        // Taken, not looked up: the port keeps only live requests and a few recent results.
        const auto result = port->take(id);
        return result && result->srbStatus == SRB_STATUS_SUCCESS;
    }
};

enum Op : int { kRead = 0, kWrite = 1 };
enum Medium : int { kPattern = 0, kInMemory = 1 };

// Args: operation, bytes, board mode, disks on the bus, earlier requests, medium in memory.
void Request(benchmark::State& state) {
    const bool write = state.range(0) == kWrite;
    const auto bytes = static_cast<std::uint32_t>(state.range(1));
    const auto kind = static_cast<cbus::BoardKind>(state.range(2));
    const auto targets = static_cast<int>(state.range(3));
    const auto earlier = static_cast<std::uint32_t>(state.range(4));
    Stack stack(kind, targets, state.range(5) == kInMemory);
    for (std::uint32_t n = 0; n < earlier; ++n) {
        cbus::port::Request r;
        r.target = static_cast<std::uint8_t>(n % static_cast<std::uint32_t>(targets));
        r.cdb = {0x00, 0, 0, 0, 0, 0};
        if (!stack.run(std::move(r))) {
            state.SkipWithError("an earlier request did not succeed");
            return;
        }
    }
    const double copyNs = memcpyNs();
    const auto blocks = static_cast<std::uint16_t>(bytes / kBlock);
    const std::vector<std::uint8_t> payload(bytes, 0xA5);
    const std::uint64_t events0 = stack.machine.scheduler().eventsRun();
    const std::uint64_t time0 = stack.machine.now();
    const std::uint64_t interrupts0 = stack.port->interruptsServed();
    std::uint32_t lba = 0;
    std::uint32_t next = 0;
    const double cpu0 = cpuNs();
    for (auto _ : state) {
        cbus::port::Request r;
        r.target = static_cast<std::uint8_t>(next++ % static_cast<std::uint32_t>(targets));
        r.cdb = cbus::scsi::cdb10(write ? cbus::scsi::op::Write10 : cbus::scsi::op::Read10, lba,
                                  blocks);
        r.flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        r.length = bytes;
        if (write) {
            r.dataOut = payload;
        }
        if (!stack.run(std::move(r))) {
            state.SkipWithError("the request did not succeed");
            return;
        }
        lba = (lba + blocks) % (kDiskBlocks - blocks);
    }
    const double hostNs = (cpuNs() - cpu0) / static_cast<double>(state.iterations());
    const double n = static_cast<double>(state.iterations());
    const double simNs = static_cast<double>(stack.machine.now() - time0) / n;
    state.counters["host_us"] = hostNs / 1000.0;
    state.counters["x_memcpy"] = hostNs / copyNs;
    state.counters["sim_us/req"] = simNs / 1000.0;
    state.counters["sim_MBps"] = static_cast<double>(bytes) * 1000.0 / simNs;
    state.counters["ceil_MBps"] = ceilingMBps(kind, stack.machine.costs());
    state.counters["events/req"] =
        static_cast<double>(stack.machine.scheduler().eventsRun() - events0) / n;
    state.counters["irq/req"] =
        static_cast<double>(stack.port->interruptsServed() - interrupts0) / n;
    state.counters["memcpy_us"] = copyNs / 1000.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

// Each mode is written by its number so that the argument table stays one block.
constexpr int kPlain = static_cast<int>(cbus::BoardKind::Plain);
constexpr int kFifo = static_cast<int>(cbus::BoardKind::Fifo);
constexpr int kWindow = static_cast<int>(cbus::BoardKind::Window);

void Cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"write", "bytes", "mode", "disks", "earlier", "medium"});
    for (int mode : {kPlain, kFifo, kWindow}) {
        for (int op : {kRead, kWrite}) {
            for (int bytes : {4096, 65536}) {
                b->Args({op, bytes, mode, 1, 0, kPattern});
            }
        }
        for (int bytes : {4096, 65536}) {
            b->Args({kRead, bytes, mode, 7, 0, kPattern});
        }
        for (int bytes : {4096, 65536}) {
            b->Args({kRead, bytes, mode, 1, 100'000, kPattern});
        }
        for (int bytes : {4096, 65536}) {
            b->Args({kRead, bytes, mode, 1, 0, kInMemory});
        }
    }
}
// A fixed count, so that each repetition builds its machine (and runs its earlier requests) once.
// Enough requests that the machine's first touches of its memory, a one-time cost of about 3 ms
// on a host where a page fault is dear, do not weigh on the per-request figure.
BENCHMARK(Request)->Apply(Cases)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace
