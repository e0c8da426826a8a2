/*
 * Runs one simulated machine from start to finish and gathers what the run produced into a
 * RunReport: load, bus scan and workload when the adapter is found, then the port's error log,
 * contract breaches and counters.
 */
#include "tools/cbsim/default_run.h"

#include <algorithm>

namespace cbus::cbsim {

bool RunReport::clean() const {
    // An empty request list still counts as clean if the adapter was found and nothing else
    // failed, because all_of holds on an empty range.
    return adapterFound && contractErrors.empty() && interruptStorms == 0 &&
           std::all_of(requests.begin(), requests.end(),
                       [](const RequestRecord& r) { return r.ok() && r.dataMatches; });
}

RunReport runMachine(MachineSetup setup, const std::function<void(const std::string&)>& trace) {
    RunReport report;
    Simulation::Sink sink;
    // Without a callback the sink stays empty. Otherwise the lambda holds `trace` by reference,
    // and `trace` outlives `sim`, which is destroyed when this call ends.
    if (trace) {
        sink = [&trace](const TraceEvent& e) { trace(e.format()); };
    }
    Simulation sim(setup, sink);
    report.adapterFound = sim.load();
    // Scan and workload run only after a successful load; the log and counters below are collected
    // either way, so a failed load still reports what the port logged.
    if (report.adapterFound) {
        report.units = sim.scan();
        WorkloadHooks hooks;
        hooks.each = [&](const RequestRecord& r) { report.requests.push_back(r); };
        report.note = runWorkload(sim, setup.workload, setup.machine.seed, hooks).note;
    }
    report.errorLog = sim.port().errorLog();
    report.contractErrors = sim.breaches();
    // Port errors join the simulation's breaches with a 'port: ' prefix, so both sources share one
    // list yet stay apart.
    for (const auto& e : sim.portErrors()) {
        report.contractErrors.push_back("port: " + e);
    }
    report.resetsDetected = sim.port().resetsDetected();
    report.interruptStorms = sim.port().interruptStorms();
    report.simulatedNs = sim.machine().now();
    return report;
}

RunReport runDefault(const RunOptions& options,
                     const std::function<void(const std::string&)>& trace) {
    MachineSetup setup = builtinMachine();
    setup.board.kind = options.mode;
    setup.machine.seed = options.seed;
    setup.port.argumentString = options.arguments;
    setup.workload.requests = options.requests;
    return runMachine(std::move(setup), trace);
}

}  // namespace cbus::cbsim
