// The seeded workload: READ(10) and WRITE(10) to every unit with a medium, within the adapter's
// maximum transfer length, checked byte for byte against a reference copy of each medium, then
// optionally a verify pass that reads every writable medium back whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/scsi/scsi.h"
#include "tools/cbsim/machine_setup.h"
#include "tools/cbsim/simulation.h"

namespace cbus::cbsim {

// What one workload request did.
struct RequestRecord {
    std::uint64_t index = 0;
    std::uint8_t target = 0;
    std::uint8_t lun = 0;
    bool write = false;
    bool verify = false;  // part of the verify pass
    std::uint32_t lba = 0;
    std::uint32_t blocks = 0;
    std::uint32_t bytes = 0;
    bool returned = true;
    std::uint8_t srbStatus = 0;
    std::uint8_t scsiStatus = 0;
    std::optional<scsi::Sense> sense;
    bool retried = false;
    bool dataMatches = true;
    std::uint64_t simulatedNs = 0;
    std::uint64_t interrupts = 0;
    std::uint64_t portAccesses = 0;  // register, FIFO and window accesses by the driver
    std::uint64_t stallNs = 0;       // time the driver spent stalling

    bool ok() const { return returned && (srbStatus & 0x3F) == SRB_STATUS_SUCCESS; }
};

struct Totals {
    std::uint64_t requests = 0;
    std::uint64_t bytes = 0;   // moved by requests that succeeded
    std::uint64_t errors = 0;  // came back with an error status
    std::uint64_t miscompares = 0;
    std::uint64_t lost = 0;  // never came back
    std::uint64_t retried = 0;
    std::uint64_t simulatedNs = 0;
    std::uint64_t interrupts = 0;
    std::uint64_t portAccesses = 0;
    std::uint64_t stallNs = 0;

    void add(const RequestRecord& r);
};

using UnitKey = std::pair<std::uint8_t, std::uint8_t>;

struct WorkloadResult {
    std::map<UnitKey, Totals> units;
    Totals total;
    bool interrupted = false;  // stopped from outside (Ctrl-C)
    bool stuck = false;        // a run reached its bound: nothing further would run
    std::string note;          // why fewer requests ran than asked, if so
};

struct WorkloadHooks {
    std::function<void(const RequestRecord&)> each;  // every request, as it completes
    const std::atomic<bool>* stop = nullptr;         // set: finish the batch and stop
};

WorkloadResult runWorkload(Simulation& sim, const WorkloadSetup& setup, std::uint64_t seed,
                           const WorkloadHooks& hooks = {});

}  // namespace cbus::cbsim
