/*
 * Builds the cbsim command line with CLI11, runs the one verb it names and turns every outcome
 * into an exit status. The shared options are registered on the top-level app and on each verb,
 * each time bound to the same Common and WorkloadOverrides objects, so an option lands in the same
 * field whether it comes before or after the verb. Parsing happens first, then --version, then the
 * first verb given, with the whole run as the fallback. Exceptions thrown by the verbs are caught
 * here and mapped to messages and statuses, so the caller only ever gets a return code.
 */
#include "tools/cbsim/cli.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <CLI/CLI.hpp>

#include <nlohmann/json.hpp>

#include "tools/cbsim/machine_setup.h"
#include "tools/cbsim/report.h"
#include "tools/cbsim/session.h"
#include "tools/cbsim/version.h"

namespace cbus::cbsim {
namespace {

// Called once per CLI::App, each time binding the same fields of `c`, so whichever app parses an
// option writes the one shared struct.
void addCommon(CLI::App& app, Common& c) {
    app.add_option("--machine", c.machine,
                   "machine file (TOML), or the name of an example in machines/; default: the "
                   "built-in machine");
    app.add_option("--seed", c.seed, "seed of the machine and the workload (overrides the file)");
    // Only the names in kModeNames pass, in any letter case; anything else is a usage error before
    // any verb runs.
    app.add_option("--mode", c.mode,
                   "transfer mode of the board: plain (system DMA), fifo (FIFO port) or window "
                   "(memory window)")
        ->check(CLI::IsMember(kModeNames, CLI::ignore_case));
    app.add_option("--args", c.arguments,
                   "the driver's argument string, e.g. \"/discon /async /fifomax=32\"");
    app.add_flag("--json", c.json, "print the report as one JSON document");
    app.add_option("--trace", c.trace, "write the event trace to FILE ('-': standard output)");
    app.add_option("--trace-filter", c.traceFilter,
                   "categories traced: any of port,driver,chip,bus (default: all)");
    app.add_flag("--trace-bytes", c.traceBytes,
                 "one trace line per handshake instead of one per run of bytes");
    app.add_option("--vcd", c.vcd, "write the bus signals and the interrupt line to FILE (VCD)");
    app.add_flag("--write-back", c.writeBack,
                 "write image files through (default: writes go to an overlay in memory)");
}

// The ranges here are the same ones the machine file reader enforces for the matching workload
// keys, so a value rejected in a file is also rejected on the command line.
void addRunOptions(CLI::App& app, WorkloadOverrides& r) {
    app.add_option("--requests", r.requests, "workload requests after the bus scan")
        ->check(CLI::Range(0u, 100'000'000u));
    app.add_option("--queue-depth", r.queueDepth, "requests handed over at a time")
        ->check(CLI::Range(1u, 64u));
    app.add_option("--read-ratio", r.readRatio, "share of reads on writable units, 0 to 1")
        ->check(CLI::Range(0.0, 1.0));
    app.add_option("--min-blocks", r.minBlocks, "smallest request, in blocks")
        ->check(CLI::Range(1u, 65535u));
    app.add_option("--max-blocks", r.maxBlocks,
                   "largest request, in blocks (the adapter's "
                   "maximum transfer length bounds it too)")
        ->check(CLI::Range(1u, 65535u));
    app.add_option("--pattern", r.pattern, "block addresses: random or sequential")
        ->check(CLI::IsMember({"random", "sequential"}, CLI::ignore_case));
    app.add_flag("--verify", r.verify, "read every written medium back whole at the end");
    app.add_flag("--per-request", r.perRequest, "print one line per request as it completes");
}

}  // namespace

// Parse errors give kExitUsage after a one-line hint; --help prints the help text and gives
// kExitClean.
int runCommandLine(const std::vector<std::string>& arguments, Console& console) {
    CLI::App app{"cbsim: the C-Bus SCSI miniport driver on a simulated machine", "cbsim"};
    app.footer(
        "Exit status: 0 clean, 1 a request failed, 2 usage error, 3 bad machine file, 4 no "
        "adapter, 5 data miscompare, 6 lost or doubly completed request, 7 contract breach, 8 "
        "internal error, 130 stopped by Ctrl-C.");
    bool version = false;
    app.add_flag("--version", version, "print the version and what the driver build holds");
    Common common;
    WorkloadOverrides runOptions;
    // Without a verb cbsim runs the whole job: `cbsim --mode fifo` is `cbsim run --mode fifo`.
    addCommon(app, common);
    addRunOptions(app, runOptions);

    CLI::App* run = app.add_subcommand("run", "the whole job: adapter, units, workload, error log");
    // Each verb gets the common options bound to the same `common`, so they are also accepted
    // after the verb's name.
    addCommon(*run, common);
    addRunOptions(*run, runOptions);
    CLI::App* scan = app.add_subcommand("scan", "the units found, one line each (as lsscsi)");
    addCommon(*scan, common);
    CmdOptions cmdOptions;
    CLI::App* cmd = app.add_subcommand("cmd", "one CDB to one unit (as sg_raw)");
    addCommon(*cmd, common);
    cmd->add_option("-t,--target", cmdOptions.target, "target id")->check(CLI::Range(0, 7));
    cmd->add_option("-l,--lun", cmdOptions.lun, "LUN")->check(CLI::Range(0, 7));
    // Required positional; a `cmd` without a CDB is a usage error.
    cmd->add_option("cdb", cmdOptions.cdb, "the CDB in hex, e.g. 12 00 00 00 24 00")->required();
    cmd->add_option("--in", cmdOptions.in, "data in: bytes to receive");
    cmd->add_option("--out-file", cmdOptions.outFile, "data out: the bytes of FILE");
    cmd->add_option("--out-hex", cmdOptions.outHex, "data out: these bytes, in hex");
    std::vector<std::string> ddOperands;
    CLI::App* dd = app.add_subcommand(
        "dd",
        "copy between a unit and a file (if= of= bs= count= skip= seek=), verified; a "
        "unit is unit:ID or unit:ID:LUN");
    addCommon(*dd, common);
    // The dd operands arrive as plain positional strings; CLI11 does not split their key=value
    // forms, that is left to verbDd.
    dd->add_option("operands", ddOperands, "if=... of=... [bs=N] [count=N] [skip=N] [seek=N]")
        ->required();
    bool machinesJson = false;
    CLI::App* machines = app.add_subcommand("machines", "the built-in and example machines");
    // A separate --json for the machines verb, since addCommon is not called on it; the dispatch
    // below honours either flag.
    machines->add_flag("--json", machinesJson, "as one JSON document");
    // At most one verb: none means the whole run, and two verbs on one command line are a usage
    // error.
    app.require_subcommand(0, 1);

    // CLI11's parse overload that takes a vector of strings consumes it from the back, so it
    // expects the arguments last first; reversing here keeps them in command-line order.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // CLI11 signals --help by throwing a parse error whose exit code is 0; app.exit prints the
        // help to console.out instead of reporting a failure.
        if (e.get_exit_code() == 0) {  // --help
            app.exit(e, console.out, console.err);
            return kExitClean;
        }
        fmt::print(console.err, "cbsim: {}\nRun with --help for more information.\n", e.what());
        return kExitUsage;
    }
    // Checked only after a successful parse, so --version wins over any verb given with it.
    if (version) {
        console.out << versionText();
        return kExitClean;
    }
    // Since at most one verb can be present, reaching the end means either `run` or no verb at
    // all, and both run the whole job.
    try {
        if (*scan) {
            return verbScan(common, console);
        }
        if (*cmd) {
            return verbCmd(common, cmdOptions, console);
        }
        if (*dd) {
            return verbDd(common, ddOperands, console);
        }
        if (*machines) {
            // The top-level --json counts too, because the common options are also bound on the
            // top-level app.
            return verbMachines(machinesJson || common.json, console);
        }
        return verbRun(common, runOptions, console);
    } catch (const Failure& f) {
        fmt::print(console.err, "cbsim: {}\n", f.message);
        return f.code;
    } catch (const MachineFileError& e) {
        fmt::print(console.err, "cbsim: {}\n", e.what());
        // With --json the bad file is also reported on standard output as a JSON object, so a
        // consumer reading the JSON report still gets one document.
        if (common.json) {
            console.out << nlohmann::json{{"error", e.what()}, {"exit_code", kExitBadMachine}}.dump(
                               2)
                        << '\n';
        }
        return kExitBadMachine;
    } catch (const std::exception& e) {
        fmt::print(console.err, "cbsim: internal error: {}\n", e.what());
        return kExitInternal;
    }
}

}  // namespace cbus::cbsim
