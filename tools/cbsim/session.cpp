/*
 * Turns the options every verb shares into a machine setup, and checks a loaded session before a
 * verb sends anything. loadSetup picks the built-in machine or a machine file, then lays the seed,
 * board mode, argument string and write-back flags over it; applyOverrides does the same for a
 * workload. requireAdapter and checkUnit throw Failure with an exit status, so a verb stops before
 * the machine is asked for something it cannot do.
 */
#include "tools/cbsim/session.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <cstdlib>

#include "tools/cbsim/names.h"
#include "tools/cbsim/report.h"

#ifndef CBSIM_MACHINES_DIR
#define CBSIM_MACHINES_DIR "machines"
#endif

namespace cbus::cbsim {

namespace fs = std::filesystem;

// loadSetup casts a mode's position in this list straight to BoardKind, so the order must follow
// that enum's values.
const std::vector<std::string> kModeNames{"plain", "fifo", "window"};

fs::path machinesDir() {
    // The CBSIM_MACHINES environment variable wins over the default folder, which the build may
    // set through CBSIM_MACHINES_DIR.
    if (const char* env = std::getenv("CBSIM_MACHINES")) {
        return env;
    }
    return CBSIM_MACHINES_DIR;
}

MachineSetup loadSetup(const Common& c) {
    MachineSetup setup;
    // An empty name, "default" and "built-in" all select the built-in machine without reading any
    // file.
    if (c.machine.empty() || c.machine == "default" || c.machine == "built-in") {
        setup = builtinMachine();
    } else {
        fs::path p = c.machine;
        // A bare name with no extension and no file of that name is looked for as name.toml in the
        // machines folder; anything else is loaded as given.
        if (!fs::exists(p) && p.extension().empty() &&
            fs::exists(machinesDir() / (c.machine + ".toml"))) {
            p = machinesDir() / (c.machine + ".toml");
        }
        setup = loadMachineFile(p);
    }
    if (c.seed) {
        setup.machine.seed = *c.seed;
    }
    if (c.mode) {
        const auto it = std::find(kModeNames.begin(), kModeNames.end(), normalizedName(*c.mode));
        setup.board.kind = static_cast<BoardKind>(it - kModeNames.begin());
    }
    if (c.arguments) {
        if (c.arguments->size() > 255) {
            throw Failure{kExitUsage, "--args: at most 255 characters"};
        }
        setup.port.argumentString = *c.arguments;
    }
    if (c.writeBack) {
        // --write-back only marks targets that have an image file; generated media have no file to
        // write to.
        for (auto& t : setup.targets) {
            t.writeBack = t.image.has_value();
        }
    }
    return setup;
}

void applyOverrides(const WorkloadOverrides& r, WorkloadSetup& w) {
    // Each option left unset keeps the workload's own value.
    w.requests = r.requests.value_or(w.requests);
    w.queueDepth = r.queueDepth.value_or(w.queueDepth);
    w.readRatio = r.readRatio.value_or(w.readRatio);
    w.minBlocks = r.minBlocks.value_or(w.minBlocks);
    w.maxBlocks = r.maxBlocks.value_or(w.maxBlocks);
    if (r.pattern) {
        // Any pattern other than "sequential", once normalized, means random.
        w.pattern = normalizedName(*r.pattern) == "sequential" ? AccessPattern::Sequential
                                                               : AccessPattern::Random;
    }
    // An option can turn verification on but never off.
    w.verify = w.verify || r.verify;
    // Checked after both bounds are merged, so one override can clash with the workload's other
    // bound: --min-blocks 16 against a maxBlocks of 8 fails.
    if (w.minBlocks > w.maxBlocks) {
        throw Failure{kExitUsage, fmt::format("--min-blocks {} is above --max-blocks {}",
                                              w.minBlocks, w.maxBlocks)};
    }
}

int finish(Session& s, int code) {
    s.outputs.finish();
    return code;
}

void requireAdapter(Session& s, Console& console, bool json) {
    if (s.found) {
        return;
    }
    // JSON output gets an object with the mode and exit code; plain output gets the adapter
    // report; either way the Failure follows.
    const AdapterInfo a = adapterInfo(s.sim, false);
    if (json) {
        console.out << nlohmann::json{{"adapter", {{"found", false}, {"mode", a.mode}}},
                                      {"exit_code", kExitNoAdapter}}
                           .dump(2)
                    << '\n';
    } else {
        printAdapter(console.out, a);
    }
    throw Failure{kExitNoAdapter, "the driver found no adapter"};
}

void checkUnit(Session& s, int target, int lun) {
    if (target < 0 || target > 7 || lun < 0 || lun > 7) {
        throw Failure{kExitUsage, "a unit is a target id 0-7 and a LUN 0-7"};
    }
    // The adapter's own bus id, taken from the port configuration, cannot be addressed as a
    // target.
    if (target == s.sim.port().configuration().InitiatorBusId[0]) {
        throw Failure{kExitUsage, fmt::format("target {} is the adapter's own id", target)};
    }
}

}  // namespace cbus::cbsim
