// What every verb shares: the options common to all, the machine loaded and scanned with its
// trace and VCD files, the progress bar, and failures that carry their exit status.
#pragma once

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/cbsim/cli.h"
#include "tools/cbsim/machine_setup.h"
#include "tools/cbsim/report.h"
#include "tools/cbsim/simulation.h"
#include "tools/cbsim/trace_out.h"
#include "tools/cbsim/workload.h"

namespace cbus::cbsim {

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

struct WorkloadOverrides {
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

extern const std::vector<std::string> kModeNames;

// The folder of the example machines (CBSIM_MACHINES overrides it).
std::filesystem::path machinesDir();
// The machine the options name, with their overrides applied.
MachineSetup loadSetup(const Common& c);
void applyOverrides(const WorkloadOverrides& r, WorkloadSetup& w);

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
    MachineSetup setup;
    Outputs outputs;
    Simulation sim;
    bool found;

    Session(const Common& c, std::ostream& out)
        : setup(loadSetup(c)), outputs(c, out), sim(setup, outputs.sink()), found(sim.load()) {
        if (found) {
            sim.scan();
        }
    }
};

int finish(Session& s, int code);
void requireAdapter(Session& s, Console& console, bool json);
// A unit a verb names: a target id and LUN, not the adapter's own id.
void checkUnit(Session& s, int target, int lun);

int verbRun(const Common& c, const WorkloadOverrides& r, Console& console);
int verbScan(const Common& c, Console& console);
int verbCmd(const Common& c, const CmdOptions& o, Console& console);
int verbDd(const Common& c, const std::vector<std::string>& operands, Console& console);
int verbMachines(bool json, Console& console);

}  // namespace cbus::cbsim
