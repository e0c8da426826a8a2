// The built-in default machine and its workload in one call, with every request kept: the
// default run as tests look at it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/board/board.h"
#include "platform/port/sim_port.h"
#include "tools/cbsim/machine_setup.h"
#include "tools/cbsim/simulation.h"
#include "tools/cbsim/workload.h"

namespace cbus::cbsim {

struct RunOptions {
    BoardKind mode = BoardKind::Window;
    std::uint64_t seed = 1;
    std::string arguments;        // the driver's argument string ("/discon", "/async", ...)
    std::uint32_t requests = 64;  // workload requests after the scan
};

struct RunReport {
    bool adapterFound = false;
    std::vector<UnitInfo> units;
    std::vector<RequestRecord> requests;
    std::vector<port::ErrorLogEntry> errorLog;
    std::vector<std::string> contractErrors;  // the port driver's and the hardware's checks
    int resetsDetected = 0;
    int interruptStorms = 0;
    std::uint64_t simulatedNs = 0;  // the whole run, loading and scan included
    std::string note;

    // Every request succeeded with exact data and nothing broke a contract.
    bool clean() const;
};

// Runs `setup` (the built-in machine unless given) with the options' mode, seed, arguments and
// request count.
RunReport runDefault(const RunOptions& options,
                     const std::function<void(const std::string&)>& trace = {});
RunReport runMachine(MachineSetup setup, const std::function<void(const std::string&)>& trace = {});

}  // namespace cbus::cbsim
