// The verbs that run the machine as a whole: run, scan, machines.
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>

#include "tools/cbsim/report.h"
#include "tools/cbsim/session.h"

namespace cbus::cbsim {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- run

int verbRun(const Common& c, const WorkloadOverrides& r, Console& console) {
    Session s(c, console.out);
    // Overrides go into the session's setup before the copy below, so the run uses the overridden
    // values.
    applyOverrides(r, s.setup.workload);
    WorkloadSetup workload = s.setup.workload;
    if (!c.json) {
        fmt::print(console.out, "machine: {} ({}), seed {}\n", s.setup.name,
                   s.setup.source.empty() ? "built-in" : s.setup.source.string(),
                   s.setup.machine.seed);
        printAdapter(console.out, adapterInfo(s.sim, s.found));
        // Flushed so the header shows before a long run begins.
        console.out.flush();
    }
    if (!s.found) {
        // With no adapter, the summary is built from the simulation alone with an empty result;
        // JSON mode still prints it so a caller can read it.
        RunSummary summary = summarize(s.sim, false, {});
        if (c.json) {
            console.out << toJson(summary).dump(2) << '\n';
        }
        return finish(s, kExitNoAdapter);
    }
    // Progress is sized to the requested count; the count actually completed can be lower if the
    // run stops early.
    Progress progress(console, workload.requests);
    bool header = true;
    std::uint64_t done = 0;
    WorkloadHooks hooks;
    hooks.stop = console.stop;
    hooks.each = [&](const RequestRecord& rec) {
        ++done;
        if (r.perRequest && !c.json) {
            // The progress line is cleared first so it does not run into the request line.
            progress.clear();
            printRequest(console.out, rec, header);
            // The column header is printed only above the first request line.
            header = false;
        }
        progress.tick(done);
    };
    const WorkloadResult result = runWorkload(s.sim, workload, s.setup.machine.seed, hooks);
    progress.clear();
    RunSummary summary = summarize(s.sim, true, result);
    // The summary records what writeBack returns once the workload has finished.
    summary.writtenBack = s.sim.writeBack();
    if (c.json) {
        console.out << toJson(summary).dump(2) << '\n';
    } else {
        printSummary(console.out, summary);
    }
    // The exit code comes from the summary, so a run with failures exits non-zero through finish.
    return finish(s, summary.exitCode());
}

// ---------------------------------------------------------------- scan

int verbScan(const Common& c, Console& console) {
    Session s(c, console.out);
    requireAdapter(s, console, c.json);
    // The summary is built with an empty result, so it holds the scanned units but no workload
    // totals.
    const RunSummary summary = summarize(s.sim, true, {});
    if (c.json) {
        nlohmann::json units = nlohmann::json::array();
        for (const auto& u : summary.units) {
            units.push_back({{"target", u.unit.target},
                             {"lun", u.unit.lun},
                             {"type", u.type},
                             {"vendor", u.unit.vendor},
                             {"product", u.unit.product},
                             {"revision", u.unit.revision},
                             {"transfer", u.transfer}});
        }
        // The adapter object is taken from the full summary JSON, so scan and run describe the
        // adapter in the same form.
        console.out << nlohmann::json{{"adapter", toJson(summary)["adapter"]},
                                      {"units", units},
                                      {"exit_code", summary.exitCode()}}
                           .dump(2)
                    << '\n';
    } else {
        for (const auto& u : summary.units) {
            // Each unit prints as [0:0:target:lun] followed by fixed-width columns.
            fmt::print(console.out, "[0:0:{}:{}]  {:<14} {:<8} {:<16} {:<4}  {}\n", u.unit.target,
                       u.unit.lun, u.type, u.unit.vendor, u.unit.product, u.unit.revision,
                       u.transfer);
        }
    }
    return finish(s, summary.exitCode());
}

// ---------------------------------------------------------------- machines

int verbMachines(bool json, Console& console) {
    nlohmann::json list = nlohmann::json::array();
    // The built-in machine is always listed first, under the name "default".
    const MachineSetup builtin = builtinMachine();
    list.push_back(
        {{"name", "default"}, {"source", "built-in"}, {"description", builtin.description}});
    std::vector<fs::path> files;
    // With the error_code form, a directory that cannot be opened yields an empty list instead of
    // an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(machinesDir(), ec)) {
        if (entry.path().extension() == ".toml") {
            files.push_back(entry.path());
        }
    }
    // Sorted so the listing order does not depend on the order the directory returns.
    std::sort(files.begin(), files.end());
    int code = kExitClean;
    for (const auto& f : files) {
        // A file that fails to load stays in the list under its file stem with the error text. The
        // exit code becomes kExitBadMachine, but the remaining files are still listed.
        try {
            const MachineSetup m = loadMachineFile(f);
            list.push_back(
                {{"name", m.name}, {"source", f.string()}, {"description", m.description}});
        } catch (const MachineFileError& e) {
            list.push_back(
                {{"name", f.stem().string()}, {"source", f.string()}, {"error", e.what()}});
            code = kExitBadMachine;
        }
    }
    if (json) {
        console.out << nlohmann::json{{"machines", list}, {"exit_code", code}}.dump(2) << '\n';
    } else {
        for (const auto& m : list) {
            // Entries carrying an error print as BROKEN in place of a description.
            fmt::print(console.out, "{:<24} {}\n", m["name"].get<std::string>(),
                       m.contains("error") ? "BROKEN: " + m["error"].get<std::string>()
                                           : m["description"].get<std::string>());
        }
    }
    return code;
}

}  // namespace cbus::cbsim
