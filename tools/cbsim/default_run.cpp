#include "tools/cbsim/default_run.h"

#include <algorithm>

namespace cbus::cbsim {

bool RunReport::clean() const {
    return adapterFound && contractErrors.empty() && interruptStorms == 0 &&
           std::all_of(requests.begin(), requests.end(),
                       [](const RequestRecord& r) { return r.ok() && r.dataMatches; });
}

RunReport runMachine(MachineSpec spec, const std::function<void(const std::string&)>& trace) {
    RunReport report;
    Simulation::Sink sink;
    if (trace) {
        sink = [&trace](const TraceEvent& e) { trace(e.format()); };
    }
    Simulation sim(spec, sink);
    report.adapterFound = sim.load();
    if (report.adapterFound) {
        report.units = sim.scan();
        WorkloadHooks hooks;
        hooks.each = [&](const RequestRecord& r) { report.requests.push_back(r); };
        report.note = runWorkload(sim, spec.workload, spec.machine.seed, hooks).note;
    }
    report.errorLog = sim.port().errorLog();
    report.contractErrors = sim.breaches();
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
    MachineSpec spec = builtinMachine();
    spec.board.kind = options.mode;
    spec.machine.seed = options.seed;
    spec.port.argumentString = options.arguments;
    spec.workload.requests = options.requests;
    return runMachine(std::move(spec), trace);
}

}  // namespace cbus::cbsim
