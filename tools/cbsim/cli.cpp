#include "tools/cbsim/cli.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "tools/cbsim/machine_spec.h"
#include "tools/cbsim/names.h"
#include "tools/cbsim/report.h"
#include "tools/cbsim/simulation.h"
#include "tools/cbsim/trace_out.h"
#include "tools/cbsim/version.h"
#include "tools/cbsim/workload.h"

#ifndef CBSIM_MACHINES_DIR
#define CBSIM_MACHINES_DIR "machines"
#endif

namespace cbus::cbsim {
namespace {

namespace fs = std::filesystem;

// A failure with its exit status, thrown inside a verb and turned into a message at the top.
struct Failure {
    int code;
    std::string message;
};

struct Common {
    std::string machine;
    std::optional<std::uint64_t> seed;
    std::optional<std::string> mode;
    std::optional<std::string> arguments;
    bool json = false;
    std::string trace;
    std::string traceFilter = "all";
    bool traceBytes = false;
    std::string vcd;
    bool writeBack = false;
};

struct RunOptions {
    std::optional<std::uint32_t> requests;
    std::optional<std::uint32_t> queueDepth;
    std::optional<double> readRatio;
    std::optional<std::uint32_t> minBlocks;
    std::optional<std::uint32_t> maxBlocks;
    std::optional<std::string> pattern;
    bool verify = false;
    bool perRequest = false;
};

struct CmdOptions {
    int target = 0;
    int lun = 0;
    std::vector<std::string> cdb;
    std::optional<std::uint32_t> in;
    std::string outFile;
    std::string outHex;
};

const std::vector<std::string> kModeNames{"plain", "fifo", "window"};

fs::path machinesDir() {
    if (const char* env = std::getenv("CBSIM_MACHINES")) {
        return env;
    }
    return CBSIM_MACHINES_DIR;
}

void addCommon(CLI::App& app, Common& c) {
    app.add_option("--machine", c.machine,
                   "machine file (TOML), or the name of an example in machines/; default: the "
                   "built-in machine");
    app.add_option("--seed", c.seed, "seed of the machine and the workload (overrides the file)");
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

void addRunOptions(CLI::App& app, RunOptions& r) {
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

MachineSpec loadSpec(const Common& c) {
    MachineSpec spec;
    if (c.machine.empty() || c.machine == "default" || c.machine == "built-in") {
        spec = builtinMachine();
    } else {
        fs::path p = c.machine;
        if (!fs::exists(p) && p.extension().empty() &&
            fs::exists(machinesDir() / (c.machine + ".toml"))) {
            p = machinesDir() / (c.machine + ".toml");
        }
        spec = loadMachineFile(p);
    }
    if (c.seed) {
        spec.machine.seed = *c.seed;
    }
    if (c.mode) {
        const auto it = std::find(kModeNames.begin(), kModeNames.end(), normalizedName(*c.mode));
        spec.board.kind = static_cast<BoardKind>(it - kModeNames.begin());
    }
    if (c.arguments) {
        if (c.arguments->size() > 255) {
            throw Failure{kExitUsage, "--args: at most 255 characters"};
        }
        spec.port.argumentString = *c.arguments;
    }
    if (c.writeBack) {
        for (auto& t : spec.targets) {
            t.writeBack = t.image.has_value();
        }
    }
    return spec;
}

void applyRunOptions(const RunOptions& r, WorkloadSpec& w) {
    w.requests = r.requests.value_or(w.requests);
    w.queueDepth = r.queueDepth.value_or(w.queueDepth);
    w.readRatio = r.readRatio.value_or(w.readRatio);
    w.minBlocks = r.minBlocks.value_or(w.minBlocks);
    w.maxBlocks = r.maxBlocks.value_or(w.maxBlocks);
    if (r.pattern) {
        w.pattern = normalizedName(*r.pattern) == "sequential" ? AccessPattern::Sequential
                                                               : AccessPattern::Random;
    }
    w.verify = w.verify || r.verify;
    if (w.minBlocks > w.maxBlocks) {
        throw Failure{kExitUsage, fmt::format("--min-blocks {} is above --max-blocks {}",
                                              w.minBlocks, w.maxBlocks)};
    }
}

// The trace and VCD files a run writes, attached to the simulation's one sink.
class Outputs {
  public:
    explicit Outputs(const Common& c, std::ostream& stdOut) {
        if (!c.trace.empty()) {
            unsigned categories = 0;
            try {
                categories = parseTraceCategories(c.traceFilter);
            } catch (const std::invalid_argument& e) {
                throw Failure{kExitUsage, fmt::format("--trace-filter: {}", e.what())};
            }
            std::ostream* out = &stdOut;
            if (c.trace != "-") {
                traceFile_ = open(c.trace);
                out = traceFile_.get();
            }
            trace_ = std::make_unique<TraceWriter>(*out, categories, c.traceBytes);
        }
        if (!c.vcd.empty()) {
            vcdFile_ = open(c.vcd);
            vcd_ = std::make_unique<VcdWriter>(*vcdFile_);
        }
    }

    Simulation::Sink sink() {
        if (!trace_ && !vcd_) {
            return {};
        }
        return [this](const TraceEvent& e) {
            if (trace_) {
                trace_->event(e);
            }
            if (vcd_) {
                vcd_->event(e);
            }
        };
    }

    void finish() {
        if (trace_) {
            trace_->flush();
        }
        if (vcd_) {
            vcd_->finish();
        }
    }

  private:
    static std::unique_ptr<std::ofstream> open(const std::string& path) {
        auto f = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
        if (!*f) {
            throw Failure{kExitUsage, fmt::format("{}: cannot be written", path)};
        }
        return f;
    }

    std::unique_ptr<std::ofstream> traceFile_, vcdFile_;
    std::unique_ptr<TraceWriter> trace_;
    std::unique_ptr<VcdWriter> vcd_;
};

// A progress bar on stderr, shown once a run has taken more than a second of host time.
class Progress {
  public:
    Progress(Console& console, std::uint64_t total)
        : console_(console), total_(total), start_(Clock::now()), last_(start_) {}
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void tick(std::uint64_t done) {
        if (!console_.progress || total_ == 0) {
            return;
        }
        const auto now = Clock::now();
        if (now - start_ < std::chrono::seconds(1) ||
            now - last_ < std::chrono::milliseconds(100)) {
            return;
        }
        last_ = now;
        constexpr int kWidth = 40;
        const auto filled =
            static_cast<int>(std::min<std::uint64_t>(done, total_) * kWidth / total_);
        fmt::print(console_.err, "\r[{}{}] {}/{} requests", std::string(filled, '#'),
                   std::string(kWidth - filled, ' '), done, total_);
        console_.err.flush();
        shown_ = true;
    }

    void clear() {
        if (shown_) {
            fmt::print(console_.err, "\r{}\r", std::string(72, ' '));
            shown_ = false;
        }
    }

  private:
    using Clock = std::chrono::steady_clock;
    Console& console_;
    std::uint64_t total_;
    Clock::time_point start_, last_;
    bool shown_ = false;
};

// The machine loaded and scanned, ready for a verb.
struct Session {
    MachineSpec spec;
    Outputs outputs;
    Simulation sim;
    bool found;

    Session(const Common& c, std::ostream& out)
        : spec(loadSpec(c)), outputs(c, out), sim(spec, outputs.sink()), found(sim.load()) {
        if (found) {
            sim.scan();
        }
    }
};

int finish(Session& s, int code) {
    s.outputs.finish();
    return code;
}

void requireAdapter(Session& s, Console& console, bool json) {
    if (s.found) {
        return;
    }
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

// ---------------------------------------------------------------- run

int verbRun(const Common& c, const RunOptions& r, Console& console) {
    Session s(c, console.out);
    applyRunOptions(r, s.spec.workload);
    WorkloadSpec workload = s.spec.workload;
    if (!c.json) {
        fmt::print(console.out, "machine: {} ({}), seed {}\n", s.spec.name,
                   s.spec.source.empty() ? "built-in" : s.spec.source.string(),
                   s.spec.machine.seed);
        printAdapter(console.out, adapterInfo(s.sim, s.found));
        console.out.flush();
    }
    if (!s.found) {
        RunSummary summary = summarize(s.sim, false, {});
        if (c.json) {
            console.out << toJson(summary).dump(2) << '\n';
        }
        return finish(s, kExitNoAdapter);
    }
    Progress progress(console, workload.requests);
    bool header = true;
    std::uint64_t done = 0;
    WorkloadHooks hooks;
    hooks.stop = console.stop;
    hooks.each = [&](const RequestRecord& rec) {
        ++done;
        if (r.perRequest && !c.json) {
            progress.clear();
            printRequest(console.out, rec, header);
            header = false;
        }
        progress.tick(done);
    };
    const WorkloadResult result = runWorkload(s.sim, workload, s.spec.machine.seed, hooks);
    progress.clear();
    RunSummary summary = summarize(s.sim, true, result);
    summary.writtenBack = s.sim.writeBack();
    if (c.json) {
        console.out << toJson(summary).dump(2) << '\n';
    } else {
        printSummary(console.out, summary);
    }
    return finish(s, summary.exitCode());
}

// ---------------------------------------------------------------- scan

int verbScan(const Common& c, Console& console) {
    Session s(c, console.out);
    requireAdapter(s, console, c.json);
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
        console.out << nlohmann::json{{"adapter", toJson(summary)["adapter"]},
                                      {"units", units},
                                      {"exit_code", summary.exitCode()}}
                           .dump(2)
                    << '\n';
    } else {
        for (const auto& u : summary.units) {
            fmt::print(console.out, "[0:0:{}:{}]  {:<14} {:<8} {:<16} {:<4}  {}\n", u.unit.target,
                       u.unit.lun, u.type, u.unit.vendor, u.unit.product, u.unit.revision,
                       u.transfer);
        }
    }
    return finish(s, summary.exitCode());
}

// ---------------------------------------------------------------- cmd

std::vector<std::uint8_t> parseHex(const std::string& text, const char* what) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (char ch : text) {
        if (ch == ' ' || ch == ',' || ch == ':' || ch == '\t') {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(ch))) {
            throw Failure{kExitUsage, fmt::format("{}: '{}' is not a hex digit", what, ch)};
        }
        digits += ch;
    }
    if (digits.size() % 2 != 0) {
        throw Failure{kExitUsage, fmt::format("{}: an odd number of hex digits", what)};
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string hexDump(const std::vector<std::uint8_t>& data, std::size_t length) {
    std::string s;
    for (std::size_t row = 0; row < length; row += 16) {
        s += fmt::format(" {:04x}  ", row);
        std::string text;
        for (std::size_t i = row; i < row + 16; ++i) {
            if (i < length) {
                s += fmt::format("{:02x} ", data[i]);
                text += data[i] >= 0x20 && data[i] < 0x7F ? static_cast<char>(data[i]) : '.';
            } else {
                s += "   ";
            }
            if (i == row + 7) {
                s += ' ';
            }
        }
        s += " " + text + "\n";
    }
    return s;
}

std::string hexString(const std::vector<std::uint8_t>& data, std::size_t length) {
    std::string s;
    for (std::size_t i = 0; i < length && i < data.size(); ++i) {
        s += fmt::format("{}{:02x}", i == 0 ? "" : " ", data[i]);
    }
    return s;
}

nlohmann::json senseJson(const std::optional<scsi::Sense>& sense) {
    if (!sense) {
        return nullptr;
    }
    return {{"key", senseKeyName(sense->key)},
            {"key_value", sense->key},
            {"asc", sense->asc},
            {"ascq", sense->ascq},
            {"description", additionalSenseName(sense->asc, sense->ascq)}};
}

void checkUnit(Session& s, int target, int lun) {
    if (target < 0 || target > 7 || lun < 0 || lun > 7) {
        throw Failure{kExitUsage, "a unit is a target id 0-7 and a LUN 0-7"};
    }
    if (target == s.sim.port().configuration().InitiatorBusId[0]) {
        throw Failure{kExitUsage, fmt::format("target {} is the adapter's own id", target)};
    }
}

int verbCmd(const Common& c, const CmdOptions& o, Console& console) {
    std::string cdbText;
    for (const auto& part : o.cdb) {
        cdbText += part;
    }
    const std::vector<std::uint8_t> cdb = parseHex(cdbText, "CDB");
    if (cdb.empty() || cdb.size() > 16) {
        throw Failure{kExitUsage, "CDB: 1 to 16 bytes in hex, e.g. \"12 00 00 00 24 00\""};
    }
    std::vector<std::uint8_t> out;
    if (!o.outHex.empty()) {
        out = parseHex(o.outHex, "--out-hex");
    } else if (!o.outFile.empty()) {
        std::ifstream f(o.outFile, std::ios::binary);
        if (!f) {
            throw Failure{kExitUsage, fmt::format("{}: cannot be read", o.outFile)};
        }
        out.assign(std::istreambuf_iterator<char>(f), {});
    }
    if (o.in && !out.empty()) {
        throw Failure{kExitUsage, "data goes one way: --in or --out-file/--out-hex, not both"};
    }
    Session s(c, console.out);
    requireAdapter(s, console, c.json);
    checkUnit(s, o.target, o.lun);
    const std::uint32_t length = o.in ? *o.in : static_cast<std::uint32_t>(out.size());
    if (length > s.sim.largestRequest()) {
        throw Failure{kExitUsage,
                      fmt::format("{} bytes exceed the largest request ({}: the adapter's maximum "
                                  "transfer length, within the machine's memory)",
                                  length, s.sim.largestRequest())};
    }
    port::Request req;
    req.target = static_cast<std::uint8_t>(o.target);
    req.lun = static_cast<std::uint8_t>(o.lun);
    req.cdb = cdb;
    req.length = length;
    req.flags = o.in           ? SRB_FLAGS_DATA_IN
                : !out.empty() ? SRB_FLAGS_DATA_OUT
                               : SRB_FLAGS_NO_DATA_TRANSFER;
    req.dataOut = out;
    const Outcome r = s.sim.run(std::move(req));
    const std::uint32_t moved = std::min<std::uint32_t>(r.length, length);
    const std::uint32_t residual = length - moved;
    int code = r.returned ? (r.ok() ? kExitClean : kExitRequestFailed) : kExitLostOrDoubled;
    const RunSummary summary = summarize(s.sim, true, {});
    code = std::max(code, summary.exitCode());
    const bool dataIn = o.in.has_value();
    if (c.json) {
        nlohmann::json j = {
            {"unit", {{"target", o.target}, {"lun", o.lun}}},
            {"cdb", hexString(cdb, cdb.size())},
            {"command", opcodeName(cdb[0])},
            {"returned", r.returned},
            {"srb_status", r.returned ? srbStatusName(r.srbStatus) : "NOT RETURNED"},
            {"scsi_status", scsiStatusName(r.scsiStatus)},
            {"sense", senseJson(r.sense)},
            {"length", length},
            {"moved", moved},
            {"residual", residual},
            {"data", dataIn ? hexString(r.data, moved) : ""},
            {"retried_after_unit_attention", r.retried},
            {"error_log", toJson(summary)["error_log"]},
            {"exit_code", code},
        };
        console.out << j.dump(2) << '\n';
    } else {
        fmt::print(console.out, "unit {}:{}  CDB {}  ({})\n", o.target, o.lun,
                   hexString(cdb, cdb.size()), opcodeName(cdb[0]));
        fmt::print(console.out, "status: {}, {}{}\n",
                   r.returned ? srbStatusName(r.srbStatus) : "NOT RETURNED",
                   scsiStatusName(r.scsiStatus),
                   r.retried ? " (sent again after UNIT ATTENTION)" : "");
        if (r.sense) {
            fmt::print(console.out, "sense: {}, {} (asc {:#04x} ascq {:#04x})\n",
                       senseKeyName(r.sense->key), additionalSenseName(r.sense->asc, r.sense->ascq),
                       r.sense->asc, r.sense->ascq);
        }
        fmt::print(console.out, "{} {} bytes, residual {}\n",
                   dataIn        ? "data in:"
                   : out.empty() ? "no data:"
                                 : "data out:",
                   moved, residual);
        if (dataIn && moved > 0) {
            console.out << hexDump(r.data, moved);
        }
        for (const auto& e : summary.errorLog) {
            fmt::print(console.out, "error log: target {} lun {}: {} (unique id {}): {}\n",
                       e.target, e.lun, e.code, e.uniqueId, e.situation);
        }
        for (const auto& b : summary.breaches) {
            fmt::print(console.out, "contract: {}\n", b);
        }
    }
    return finish(s, code);
}

// ---------------------------------------------------------------- dd

struct UnitRef {
    std::uint8_t target = 0;
    std::uint8_t lun = 0;
};

std::optional<UnitRef> parseUnit(const std::string& operand) {
    if (operand.rfind("unit:", 0) != 0) {
        return std::nullopt;
    }
    const std::string rest = operand.substr(5);
    unsigned target = 0, lun = 0;
    char colon = 0;
    const int n = std::sscanf(rest.c_str(), "%u%c%u", &target, &colon, &lun);
    if (n < 1 || (n >= 2 && colon != ':') || n == 2 || target > 7 || lun > 7) {
        throw Failure{kExitUsage, fmt::format("{}: a unit is unit:ID or unit:ID:LUN", operand)};
    }
    return UnitRef{static_cast<std::uint8_t>(target), static_cast<std::uint8_t>(lun)};
}

std::uint64_t parseSize(const std::string& key, const std::string& value) {
    std::size_t used = 0;
    std::uint64_t n = 0;
    try {
        n = std::stoull(value, &used);
    } catch (const std::exception&) {
        throw Failure{kExitUsage, fmt::format("{}={}: expected a number", key, value)};
    }
    const std::string suffix = value.substr(used);
    const std::uint64_t unit = suffix.empty()                   ? 1
                               : suffix == "k" || suffix == "K" ? 1024
                               : suffix == "M"                  ? 1024 * 1024
                                                                : 0;
    if (unit == 0 || n > (std::uint64_t{1} << 40) / unit) {
        throw Failure{kExitUsage,
                      fmt::format("{}={}: expected a number, optionally k or M", key, value)};
    }
    return n * unit;
}

// READ CAPACITY: the unit's block count and block length, as a host learns them.
std::pair<std::uint64_t, std::uint32_t> capacity(Simulation& sim, UnitRef u) {
    port::Request r;
    r.target = u.target;
    r.lun = u.lun;
    r.cdb = {scsi::op::ReadCapacity, static_cast<std::uint8_t>(u.lun << 5), 0, 0, 0, 0, 0, 0, 0, 0};
    r.flags = SRB_FLAGS_DATA_IN;
    r.length = 8;
    const Outcome o = sim.run(std::move(r));
    if (!o.ok() || o.length < 8) {
        throw Failure{kExitRequestFailed,
                      fmt::format("unit {}:{}: READ CAPACITY failed ({})", u.target, u.lun,
                                  o.returned ? srbStatusName(o.srbStatus) : "not returned")};
    }
    const auto be32 = [&](std::size_t at) {
        return std::uint32_t{o.data[at]} << 24 | std::uint32_t{o.data[at + 1]} << 16 |
               std::uint32_t{o.data[at + 2]} << 8 | o.data[at + 3];
    };
    return {std::uint64_t{be32(0)} + 1, be32(4)};
}

int verbDd(const Common& c, const std::vector<std::string>& operands, Console& console) {
    std::string in, out;
    std::optional<std::uint64_t> bs, count;
    std::uint64_t skip = 0, seek = 0;
    for (const auto& op : operands) {
        const auto eq = op.find('=');
        if (eq == std::string::npos) {
            throw Failure{kExitUsage,
                          fmt::format("{}: operands are if=, of=, bs=, count=, skip=, seek=", op)};
        }
        const std::string key = op.substr(0, eq), value = op.substr(eq + 1);
        if (key == "if") {
            in = value;
        } else if (key == "of") {
            out = value;
        } else if (key == "bs") {
            bs = parseSize(key, value);
        } else if (key == "count") {
            count = parseSize(key, value);
        } else if (key == "skip") {
            skip = parseSize(key, value);
        } else if (key == "seek") {
            seek = parseSize(key, value);
        } else {
            throw Failure{kExitUsage,
                          fmt::format("{}: operands are if=, of=, bs=, count=, skip=, seek=", op)};
        }
    }
    if (in.empty() || out.empty()) {
        throw Failure{kExitUsage, "dd needs if= and of=, one of them a unit (unit:ID[:LUN])"};
    }
    const auto inUnit = parseUnit(in);
    const auto outUnit = parseUnit(out);
    if (inUnit.has_value() == outUnit.has_value()) {
        throw Failure{
            kExitUsage,
            "dd copies between a file and a unit: exactly one of if= and of= is unit:ID[:LUN]"};
    }
    Session s(c, console.out);
    requireAdapter(s, console, c.json);
    const UnitRef unit = inUnit ? *inUnit : *outUnit;
    checkUnit(s, unit.target, unit.lun);
    const auto [blocks, blockSize] = capacity(s.sim, unit);
    if (blockSize == 0 || blockSize > s.sim.largestRequest()) {
        throw Failure{kExitUsage,
                      fmt::format("unit {}:{}: block length {} cannot be moved within the "
                                  "adapter's maximum transfer length ({})",
                                  unit.target, unit.lun, blockSize, s.sim.maxTransferLength())};
    }
    const std::uint64_t blockBytes = bs.value_or(blockSize);
    if (blockBytes == 0 || blockBytes % blockSize != 0) {
        throw Failure{kExitUsage, fmt::format("bs={}: a multiple of the unit's block length ({})",
                                              blockBytes, blockSize)};
    }
    const std::uint64_t chunkBlocks =
        std::min<std::uint64_t>(s.sim.largestRequest() / blockSize, 0xFFFF);

    // How many bs records: as asked, else what the input holds.
    std::uint64_t records = 0;
    if (inUnit) {
        const std::uint64_t unitRecords = blocks * blockSize / blockBytes;
        records = count.value_or(unitRecords > skip ? unitRecords - skip : 0);
        if ((skip + records) * blockBytes > blocks * blockSize) {
            throw Failure{
                kExitUsage,
                fmt::format("skip={} count={}: past the end of unit {}:{} ({} blocks of {})", skip,
                            records, unit.target, unit.lun, blocks, blockSize)};
        }
    } else {
        std::error_code ec;
        const auto size = fs::file_size(in, ec);
        if (ec) {
            throw Failure{kExitUsage, fmt::format("{}: cannot be read", in)};
        }
        const std::uint64_t fileRecords = (size + blockBytes - 1) / blockBytes;
        records = count.value_or(fileRecords > skip ? fileRecords - skip : 0);
        if ((seek + records) * blockBytes > blocks * blockSize) {
            throw Failure{
                kExitUsage,
                fmt::format("seek={} and {} records: past the end of unit {}:{} ({} blocks of {})",
                            seek, records, unit.target, unit.lun, blocks, blockSize)};
        }
    }

    std::ifstream inFile;
    std::fstream outFile;
    if (!inUnit) {
        inFile.open(in, std::ios::binary);
        if (!inFile) {
            throw Failure{kExitUsage, fmt::format("{}: cannot be read", in)};
        }
    } else {
        if (!fs::exists(out)) {
            std::ofstream(out, std::ios::binary);
        }
        outFile.open(out, std::ios::in | std::ios::out | std::ios::binary);
        if (!outFile) {
            throw Failure{kExitUsage, fmt::format("{}: cannot be written", out)};
        }
    }
    std::uint64_t bytesCopied = 0, partial = 0, failed = 0, miscompares = 0;
    const std::uint64_t t0 = s.sim.machine().now();
    scsi::BlockImage* medium = s.sim.medium(unit.target);
    auto transfer = [&](bool write, std::uint64_t lba, std::uint32_t n,
                        std::vector<std::uint8_t> data) {
        port::Request r;
        r.target = unit.target;
        r.lun = unit.lun;
        r.cdb = scsi::cdb10(write ? scsi::op::Write10 : scsi::op::Read10,
                            static_cast<std::uint32_t>(lba), static_cast<std::uint16_t>(n));
        r.length = n * blockSize;
        r.flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        r.dataOut = std::move(data);
        return s.sim.run(std::move(r));
    };
    Progress progress(console, records);
    for (std::uint64_t rec = 0; rec < records && !s.sim.stuck(); ++rec) {
        if (console.stop != nullptr && console.stop->load()) {
            break;
        }
        std::vector<std::uint8_t> buffer(blockBytes, 0);
        if (!inUnit) {
            inFile.seekg(static_cast<std::streamoff>((skip + rec) * blockBytes));
            inFile.read(reinterpret_cast<char*>(buffer.data()),
                        static_cast<std::streamsize>(blockBytes));
            const auto got = static_cast<std::uint64_t>(inFile.gcount());
            partial += got < blockBytes;
            inFile.clear();
        }
        const std::uint64_t firstLba = ((inUnit ? skip : seek) + rec) * (blockBytes / blockSize);
        for (std::uint64_t done = 0; done < blockBytes / blockSize;) {
            const auto n = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(chunkBlocks, blockBytes / blockSize - done));
            const std::size_t at = done * blockSize;
            std::vector<std::uint8_t> chunk(
                buffer.begin() + static_cast<std::ptrdiff_t>(at),
                buffer.begin() + static_cast<std::ptrdiff_t>(at + n * blockSize));
            if (inUnit) {
                const Outcome o = transfer(false, firstLba + done, n, {});
                if (!o.ok()) {
                    ++failed;
                    break;
                }
                std::vector<std::uint8_t> truth;
                if (medium != nullptr) {
                    medium->read(firstLba + done, n, truth);
                    miscompares += !std::equal(truth.begin(), truth.end(), o.data.begin());
                }
                std::copy_n(o.data.begin(), n * blockSize,
                            buffer.begin() + static_cast<std::ptrdiff_t>(at));
            } else {
                const Outcome w = transfer(true, firstLba + done, n, chunk);
                if (!w.ok()) {
                    ++failed;
                    break;
                }
                // Verified: read back through the driver and compared with what was sent.
                const Outcome back = transfer(false, firstLba + done, n, {});
                if (!back.ok()) {
                    ++failed;
                    break;
                }
                miscompares += !std::equal(chunk.begin(), chunk.end(), back.data.begin());
            }
            done += n;
            bytesCopied += n * blockSize;
        }
        if (inUnit) {
            outFile.seekp(static_cast<std::streamoff>((seek + rec) * blockBytes));
            outFile.write(reinterpret_cast<const char*>(buffer.data()),
                          static_cast<std::streamsize>(blockBytes));
        }
        progress.tick(rec + 1);
        if (failed > 0) {
            break;
        }
    }
    progress.clear();
    if (inUnit) {
        outFile.close();
        std::error_code ec;
        fs::resize_file(out, seek * blockBytes + bytesCopied, ec);
    }
    const std::uint64_t ns = s.sim.machine().now() - t0;
    RunSummary summary = summarize(s.sim, true, {});
    summary.writtenBack = s.sim.writeBack();
    int code = summary.exitCode();
    if (miscompares > 0) {
        code = std::max<int>(code, kExitMiscompare);
    }
    if (failed > 0 && code == kExitClean) {
        code = kExitRequestFailed;
    }
    const std::uint64_t full = bytesCopied / blockBytes;
    const std::uint64_t part = bytesCopied % blockBytes != 0 ? 1 : 0;
    if (c.json) {
        console.out << nlohmann::json{{"unit", {{"target", unit.target}, {"lun", unit.lun}}},
                                      {"direction", inUnit ? "unit to file" : "file to unit"},
                                      {"block_size", blockBytes},
                                      {"records", full},
                                      {"bytes", bytesCopied},
                                      {"partial_input_records", partial},
                                      {"errors", failed},
                                      {"miscompares", miscompares},
                                      {"simulated_seconds", static_cast<double>(ns) / 1e9},
                                      {"written_back", summary.writtenBack},
                                      {"error_log", toJson(summary)["error_log"]},
                                      {"exit_code", code}}
                           .dump(2)
                    << '\n';
    } else {
        fmt::print(console.out, "{}+{} records in\n{}+{} records out\n",
                   full - std::min(full, partial), std::min(full, partial) + part, full, part);
        fmt::print(
            console.out,
            "{} bytes copied, {:.6f} s simulated, {:.2f} MB/s, {} errors, {} miscompares{}\n",
            bytesCopied, static_cast<double>(ns) / 1e9,
            ns > 0 ? static_cast<double>(bytesCopied) * 1e3 / static_cast<double>(ns) : 0.0, failed,
            miscompares, outUnit ? ", verified by reading back" : "");
        for (const auto& f : summary.writtenBack) {
            fmt::print(console.out, "written back: {}\n", f);
        }
        for (const auto& b : summary.breaches) {
            fmt::print(console.out, "contract: {}\n", b);
        }
    }
    return finish(s, code);
}

// ---------------------------------------------------------------- machines

int verbMachines(bool json, Console& console) {
    nlohmann::json list = nlohmann::json::array();
    const MachineSpec builtin = builtinMachine();
    list.push_back(
        {{"name", "default"}, {"source", "built-in"}, {"description", builtin.description}});
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(machinesDir(), ec)) {
        if (entry.path().extension() == ".toml") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    int code = kExitClean;
    for (const auto& f : files) {
        try {
            const MachineSpec m = loadMachineFile(f);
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
            fmt::print(console.out, "{:<24} {}\n", m["name"].get<std::string>(),
                       m.contains("error") ? "BROKEN: " + m["error"].get<std::string>()
                                           : m["description"].get<std::string>());
        }
    }
    return code;
}

}  // namespace

int runCommandLine(const std::vector<std::string>& arguments, Console& console) {
    CLI::App app{"cbsim: the C-Bus SCSI miniport driver on a simulated machine", "cbsim"};
    app.footer(
        "Exit status: 0 clean, 1 a request failed, 2 usage error, 3 bad machine file, 4 no "
        "adapter, 5 data miscompare, 6 lost or doubly completed request, 7 contract breach, 8 "
        "internal error, 130 stopped by Ctrl-C.");
    bool version = false;
    app.add_flag("--version", version, "print the version and what the driver build holds");
    Common common;
    RunOptions runOptions;
    // Without a verb cbsim runs the whole job: `cbsim --mode fifo` is `cbsim run --mode fifo`.
    addCommon(app, common);
    addRunOptions(app, runOptions);

    CLI::App* run = app.add_subcommand("run", "the whole job: adapter, units, workload, error log");
    addCommon(*run, common);
    addRunOptions(*run, runOptions);
    CLI::App* scan = app.add_subcommand("scan", "the units found, one line each (as lsscsi)");
    addCommon(*scan, common);
    CmdOptions cmdOptions;
    CLI::App* cmd = app.add_subcommand("cmd", "one CDB to one unit (as sg_raw)");
    addCommon(*cmd, common);
    cmd->add_option("-t,--target", cmdOptions.target, "target id")->check(CLI::Range(0, 7));
    cmd->add_option("-l,--lun", cmdOptions.lun, "LUN")->check(CLI::Range(0, 7));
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
    dd->add_option("operands", ddOperands, "if=... of=... [bs=N] [count=N] [skip=N] [seek=N]")
        ->required();
    bool machinesJson = false;
    CLI::App* machines = app.add_subcommand("machines", "the built-in and example machines");
    machines->add_flag("--json", machinesJson, "as one JSON document");
    app.require_subcommand(0, 1);

    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {  // --help
            app.exit(e, console.out, console.err);
            return kExitClean;
        }
        fmt::print(console.err, "cbsim: {}\nRun with --help for more information.\n", e.what());
        return kExitUsage;
    }
    if (version) {
        console.out << versionText();
        return kExitClean;
    }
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
            return verbMachines(machinesJson || common.json, console);
        }
        return verbRun(common, runOptions, console);
    } catch (const Failure& f) {
        fmt::print(console.err, "cbsim: {}\n", f.message);
        return f.code;
    } catch (const MachineFileError& e) {
        fmt::print(console.err, "cbsim: {}\n", e.what());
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
