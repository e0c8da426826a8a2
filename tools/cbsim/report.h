// The report of a run, as text for a person and as one JSON document for scripts, and the exit
// status it stands for.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tools/cbsim/simulation.h"
#include "tools/cbsim/workload.h"

namespace cbus::cbsim {

// Exit statuses, one per class of outcome; the worst class present decides.
enum ExitCode : int {
    kExitClean = 0,
    kExitRequestFailed = 1,  // a request came back with an error status
    kExitUsage = 2,          // the command line is wrong
    kExitBadMachine = 3,     // the machine file or an image cannot be used
    kExitNoAdapter = 4,      // the driver found no adapter
    kExitMiscompare = 5,     // data differed from the medium
    kExitLostOrDoubled = 6,  // a request never came back, or came back twice
    kExitBreach = 7,         // a contract check of the port driver or the hardware fired
    kExitInternal = 8,       // cbsim itself failed
    kExitInterrupted = 130,  // stopped by Ctrl-C (after its summary)
};

struct AdapterInfo {
    bool found = false;
    std::string mode;
    std::uint32_t port = 0;
    std::uint32_t dmaChannel = 0;
    std::uint32_t interrupt = 0;
    std::uint32_t ownId = 0;
    std::string options;
    std::uint32_t maxTransferLength = 0;
};

struct UnitReport {
    UnitInfo unit;
    std::string type;
    std::string transfer;
    Totals totals;
    bool inWorkload = false;
};

struct ErrorLogLine {
    std::string code;
    std::uint32_t codeValue = 0;
    std::uint32_t uniqueId = 0;
    std::string situation;
    std::uint8_t target = 0;
    std::uint8_t lun = 0;
};

struct RunSummary {
    std::string machine;  // name
    std::string source;   // file, or "built-in"
    std::uint64_t seed = 0;
    AdapterInfo adapter;
    std::vector<UnitReport> units;
    Totals total;
    std::uint64_t doubled = 0;
    std::vector<ErrorLogLine> errorLog;
    std::vector<std::string> breaches;
    int resetsDetected = 0;
    int interruptStorms = 0;
    std::uint64_t simulatedNs = 0;
    bool interrupted = false;
    std::string note;
    std::vector<std::string> writtenBack;

    int exitCode() const;
};

AdapterInfo adapterInfo(Simulation& sim, bool found);
std::vector<ErrorLogLine> decodedErrorLog(Simulation& sim);
RunSummary summarize(Simulation& sim, bool found, const WorkloadResult& workload);

nlohmann::json unitJson(const UnitReport& u);
nlohmann::json toJson(const RunSummary& s);
void printAdapter(std::ostream& out, const AdapterInfo& a);
void printRequest(std::ostream& out, const RequestRecord& r, bool header);
void printSummary(std::ostream& out, const RunSummary& s);

}  // namespace cbus::cbsim
