// With nobody listening to the trace, the board serves string and block moves in runs and the
// controller catches up once per run, or not at all while the FIFO already holds the run's
// bytes; with the trace on, every access goes alone. Both must be
// the same machine: each case runs once traced and once quiet and compares everything the run
// shows besides the trace: final simulated time, every request's outcome and data, the error
// log and contract checks, the machine's counters and the disks' contents afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "driver/frame/port_services.h"
#include "platform/scsi/scsi.h"
#include "tools/cbsim/machine_setup.h"
#include "tools/cbsim/simulation.h"
#include "tools/cbsim/workload.h"

namespace cbus::cbsim {
namespace {

using Fingerprint = std::vector<std::pair<std::string, std::uint64_t>>;

// Continues a 64-bit FNV-1a digest from h, so passing the FNV offset basis starts a fresh one; it
// folds a request's data or a disk's bytes into one fingerprint value.
std::uint64_t fnv(std::uint64_t h, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        h = (h ^ b) * 0x100000001B3ull;
    }
    return h;
}

// Builds a READ(10) or WRITE(10) of `blocks` blocks at `lba` with a buffer of `length` bytes,
// which may be longer than the data phase. Write bytes are i*7+lba cut to a byte, so the pattern
// depends on the address: at lba 100, byte 1 is 107.
port::Request blockRequest(std::uint8_t target, bool write, std::uint32_t lba, std::uint16_t blocks,
                           std::uint32_t length) {
    port::Request r;
    r.target = target;
    r.cdb = scsi::cdb10(write ? scsi::op::Write10 : scsi::op::Read10, lba, blocks);
    r.flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    r.length = length;
    if (write) {
        r.dataOut.resize(length);
        for (std::uint32_t i = 0; i < length; ++i) {
            r.dataOut[i] = static_cast<std::uint8_t>(i * 7 + lba);
        }
    }
    return r;
}

// INQUIRY, opcode 0x12, with the allocation length in CDB byte 4 and a buffer of exactly that
// size.
port::Request inquiry(std::uint8_t target, std::uint8_t allocation) {
    port::Request r;
    r.target = target;
    r.cdb = {0x12, 0, 0, 0, allocation, 0};
    r.flags = SRB_FLAGS_DATA_IN;
    r.length = allocation;
    return r;
}

// Requests of odd sizes next to the workload: short INQUIRY data, a buffer longer than the
// data phase, writes and reads two at a time.
std::vector<port::Request> oddRequests() {
    // The 7-block read at 100 on target 1 reads back the write just before it, and the 15-block
    // read at 299 covers the 13-block write at 300 with one block on each side (299 to 313).
    return {inquiry(0, 37),
            blockRequest(0, false, 5, 3, 3 * 512 + 3),
            blockRequest(1, true, 100, 7, 7 * 512),
            blockRequest(0, true, 300, 13, 13 * 512),
            blockRequest(1, false, 100, 7, 7 * 512),
            blockRequest(0, false, 299, 15, 15 * 512)};
}

// Runs one fresh Simulation and returns its observable values as named numbers, in a fixed order,
// so that two fingerprints can be compared entry by entry. A traced run gets a sink that only
// counts events; a quiet run leaves the sink empty.
Fingerprint run(const MachineSetup& setup, bool traced) {
    std::uint64_t lines = 0;
    Simulation::Sink sink;
    if (traced) {
        sink = [&lines](const TraceEvent&) { ++lines; };
    }
    Simulation sim(setup, sink);
    Fingerprint f;
    auto add = [&f](std::string name, std::uint64_t v) { f.emplace_back(std::move(name), v); };
    add("adapter found", sim.load() ? 1 : 0);
    add("units", sim.scan().size());
    std::uint64_t index = 0;
    WorkloadHooks hooks;
    hooks.each = [&](const RequestRecord& r) {
        const std::string at = fmt::format("workload {} ", index++);
        // Returned value in bits 16 and up, SRB status in bits 8 to 15, SCSI status in bits 0 to
        // 7: returned 1, SRB 0x01 and SCSI 0x02 pack to 0x10102.
        add(at + "status", (std::uint64_t{r.returned} << 16) | (r.srbStatus << 8) | r.scsiStatus);
        add(at + "data matches", r.dataMatches ? 1 : 0);
        add(at + "sense",
            r.sense ? (r.sense->key << 16) | (r.sense->asc << 8) | r.sense->ascq : 0xFFFFFFFF);
        add(at + "simulated ns", r.simulatedNs);
        add(at + "interrupts", r.interrupts);
        add(at + "port accesses", r.portAccesses);
        add(at + "stall ns", r.stallNs);
    };
    // Seeded from the machine seed, so both runs draw the same workload.
    runWorkload(sim, setup.workload, setup.machine.seed, hooks);
    // Restarts the count so that the odd requests are named from 0.
    index = 0;
    for (const Outcome& o : sim.run(oddRequests())) {
        const std::string at = fmt::format("request {} ", index++);
        add(at + "status", (std::uint64_t{o.returned} << 16) | (o.srbStatus << 8) | o.scsiStatus);
        add(at + "length", o.length);
        add(at + "data", fnv(0xCBF29CE484222325ull, o.data));
        add(at + "simulated ns", o.simulatedNs);
        add(at + "interrupts", o.interrupts);
        add(at + "port accesses", o.portAccesses);
    }
    // A target with no medium adds no entry; the size check in the test catches it if only one run
    // has one.
    for (std::uint8_t id : {std::uint8_t{0}, std::uint8_t{1}}) {
        if (scsi::BlockImage* medium = sim.medium(id)) {
            std::vector<std::uint8_t> bytes;
            medium->read(0, 1024, bytes);
            add(fmt::format("disk {} contents", id), fnv(0xCBF29CE484222325ull, bytes));
        }
    }
    // Machine-wide totals after all work: the run path must end at the same simulated time, with
    // the same events and I/O accesses.
    Machine& m = sim.machine();
    add("simulated ns", m.now());
    add("events run", m.scheduler().eventsRun());
    add("events pending", m.scheduler().pending());
    add("io accesses", m.io().accesses());
    add("error log entries", sim.port().errorLog().size());
    add("resets detected", static_cast<std::uint64_t>(sim.port().resetsDetected()));
    add("interrupt storms", static_cast<std::uint64_t>(sim.port().interruptStorms()));
    add("breaches", sim.breaches().size());
    add("hardware contract events", m.trace().contracts().size());
    add("FIFO level", sim.board().fifoLevel());
    // Without these checks the comparison could pass with both runs on the single-access path.
    // Plain boards are exempt, since their quiet run is not held to the run path.
    if (traced) {
        EXPECT_GT(lines, 0u);
        EXPECT_EQ(sim.board().accessesInRuns(), 0u) << "a traced run served accesses in runs";
    } else if (setup.board.kind != BoardKind::Plain) {
        EXPECT_GT(sim.board().accessesInRuns(), 0u) << "the quiet run never took the run path";
        EXPECT_GT(sim.board().runsFromHeld(), 0u)
            << "no quiet run was served from the FIFO alone, its due bytes left owed";
    }
    return f;
}

// `adjust`, when set, changes the setup after the shared defaults are applied.
struct Case {
    const char* name;
    BoardKind mode;
    const char* arguments;
    std::function<void(MachineSetup&)> adjust;
};

// Adds the fault to every target with that id; an id with no target adds nothing.
void addFault(MachineSetup& m, std::uint8_t id, scsi::Fault fault, scsi::FaultTrigger trigger) {
    for (TargetSetup& t : m.targets) {
        if (t.settings.id == id) {
            t.faults.push_back({fault, trigger});
        }
    }
}

// A target that stops mid-transfer in several ways, at odd bytes, on part of the commands; odd
// access costs so that runs and events interleave at odd moments.
void hostile(MachineSetup& m) {
    m.machine.costs.fifoByteNs = 333;
    m.machine.costs.windowWordNs = 777;
    m.workload.queueDepth = 2;
    m.workload.verify = true;
    // Each trigger sets only some fields and leaves the rest at FaultTrigger's defaults. Target 0
    // gets three faults, target 1 two.
    scsi::FaultTrigger mid;
    mid.byte = 1001;
    mid.probability = 0.4;
    addFault(m, 0, scsi::Fault::DisconnectMidData, mid);
    scsi::FaultTrigger drop;
    drop.phase = scsi::Phase::DataIn;
    drop.byte = 2051;
    drop.probability = 0.2;
    addFault(m, 1, scsi::Fault::BusFree, drop);
    // Keeps drop's probability of 0.2 and changes only the phase and byte.
    scsi::FaultTrigger dropOut = drop;
    dropOut.phase = scsi::Phase::DataOut;
    dropOut.byte = 777;
    addFault(m, 0, scsi::Fault::BusFree, dropOut);
    scsi::FaultTrigger parity;
    parity.byte = 3333;
    parity.probability = 0.2;
    addFault(m, 1, scsi::Fault::ParityError, parity);
    scsi::FaultTrigger stall;
    stall.phase = scsi::Phase::Status;
    stall.durationNs = 123'457;
    stall.probability = 0.3;
    addFault(m, 0, scsi::Fault::Stall, stall);
}

// The first four rows repeat the golden trace cases; the hostile rows add faults, and the last
// adds /async.
const Case kCases[] = {
    {"Default", BoardKind::Window, "", {}},
    {"PlainDiscon", BoardKind::Plain, "/discon", {}},
    {"FifoDiscon", BoardKind::Fifo, "/discon", {}},
    {"WindowDiscon", BoardKind::Window, "/discon", {}},
    {"FifoHostile", BoardKind::Fifo, "/discon", hostile},
    {"WindowHostile", BoardKind::Window, "/discon", hostile},
    {"WindowHostileAsync", BoardKind::Window, "/discon /async", hostile},
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class QuietRun : public ::testing::TestWithParam<Case> {};

TEST_P(QuietRun, SameMachineAsTracedRun) {
    const Case& c = GetParam();
    // Both runs get the same setup, built once, with 24 workload requests.
    MachineSetup setup = builtinMachine();
    setup.board.kind = c.mode;
    setup.port.argumentString = c.arguments;
    setup.workload.requests = 24;
    if (c.adjust) {
        c.adjust(setup);
    }
    const Fingerprint traced = run(setup, true);
    const Fingerprint quiet = run(setup, false);
    // A size difference means one run added entries the other did not, such as a different count
    // of workload records or a medium present in only one.
    ASSERT_EQ(traced.size(), quiet.size()) << "the runs made different numbers of requests";
    for (std::size_t i = 0; i < traced.size(); ++i) {
        // Every differing entry is reported, each named by its field.
        EXPECT_EQ(quiet[i], traced[i]) << "quiet run differs at " << traced[i].first;
    }
}

// Test names come from Case::name, so names must stay unique and be valid test names.
INSTANTIATE_TEST_SUITE_P(Runs, QuietRun, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace cbus::cbsim
