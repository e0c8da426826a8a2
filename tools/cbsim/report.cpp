/*
 * Gathers a finished run into a summary and writes it out either as aligned text tables or as one
 * JSON object, with an exit status derived from what the summary holds. summarize pulls the
 * machine, adapter, units, workload totals, error log and contract breaches from the Simulation
 * and the WorkloadResult; toJson and printSummary then only read that summary. Both outputs share
 * the same rate and per-request helpers, so the text and the JSON agree on every derived number,
 * and both embed exitCode so their verdicts match.
 */
#include "tools/cbsim/report.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/cbsim/names.h"

namespace cbus::cbsim {
namespace {

// Bytes per nanosecond times 1000 equals millions of bytes per second, e.g. 1,000,000 bytes in 1e9
// ns gives 1.0; a zero time gives 0 rather than dividing by zero.
double mbPerSecond(std::uint64_t bytes, std::uint64_t ns) {
    return ns > 0 ? static_cast<double>(bytes) * 1e3 / static_cast<double>(ns) : 0.0;
}

// Returns 0 for zero requests, so a unit with no traffic prints zeros instead of NaN.
double perRequest(std::uint64_t value, std::uint64_t requests) {
    return requests > 0 ? static_cast<double>(value) / static_cast<double>(requests) : 0.0;
}

// Stall time is averaged in nanoseconds and then divided by 1000, so the JSON gives microseconds
// per request.
nlohmann::json totalsJson(const Totals& t) {
    return {{"requests", t.requests},
            {"bytes", t.bytes},
            {"errors", t.errors},
            {"miscompares", t.miscompares},
            {"lost", t.lost},
            {"retried_after_unit_attention", t.retried},
            {"simulated_seconds", static_cast<double>(t.simulatedNs) / 1e9},
            {"mb_per_s", mbPerSecond(t.bytes, t.simulatedNs)},
            {"interrupts_per_request", perRequest(t.interrupts, t.requests)},
            {"port_accesses_per_request", perRequest(t.portAccesses, t.requests)},
            {"stall_us_per_request", perRequest(t.stallNs, t.requests) / 1000.0}};
}

}  // namespace

// The checks run from the worst class down and the first one that holds decides, so a run that has
// both errors and miscompares exits with kExitMiscompare, and kExitInterrupted is only returned
// when nothing else went wrong.
int RunSummary::exitCode() const {
    if (!adapter.found) {
        return kExitNoAdapter;
    }
    if (!breaches.empty() || interruptStorms > 0) {
        return kExitBreach;
    }
    if (total.lost > 0 || doubled > 0) {
        return kExitLostOrDoubled;
    }
    if (total.miscompares > 0) {
        return kExitMiscompare;
    }
    if (total.errors > 0) {
        return kExitRequestFailed;
    }
    return interrupted ? kExitInterrupted : kExitClean;
}

// When no adapter was found only the found flag, mode and options are filled; the other fields
// stay zero.
AdapterInfo adapterInfo(Simulation& sim, bool found) {
    AdapterInfo a;
    a.found = found;
    a.mode = modeName(sim.setup().board.kind);
    a.options = sim.setup().port.argumentString;
    if (!found) {
        return a;
    }
    const auto& c = sim.port().configuration();
    // When found, the port is taken from the start of the first access range, narrowed to 32 bits.
    a.port = static_cast<std::uint32_t>(sim.port().accessRanges()[0].RangeStart.QuadPart);
    a.dmaChannel = c.DmaChannel;
    a.interrupt = c.BusInterruptLevel;
    a.ownId = c.InitiatorBusId[0];
    a.maxTransferLength = c.MaximumTransferLength;
    return a;
}

std::vector<ErrorLogLine> decodedErrorLog(Simulation& sim) {
    std::vector<ErrorLogLine> out;
    for (const auto& e : sim.port().errorLog()) {
        out.push_back({errorCodeName(e.errorCode), e.errorCode, e.uniqueId,
                       errorSituation(e.uniqueId), e.target, e.lun});
    }
    return out;
}

RunSummary summarize(Simulation& sim, bool found, const WorkloadResult& workload) {
    RunSummary s;
    s.machine = sim.setup().name;
    s.source = sim.setup().source.empty() ? "built-in" : sim.setup().source.string();
    s.seed = sim.setup().machine.seed;
    s.adapter = adapterInfo(sim, found);
    for (const UnitInfo& u : sim.units()) {
        // Every simulated unit is reported; one with no entry in the workload keeps empty totals
        // and inWorkload false, which printSummary uses to leave it out of the workload table.
        UnitReport r{u, deviceTypeName(u.deviceType), sim.agreedTransfer(u.target), {}, false};
        if (auto it = workload.units.find({u.target, u.lun}); it != workload.units.end()) {
            r.totals = it->second;
            r.inWorkload = true;
        }
        s.units.push_back(std::move(r));
    }
    s.total = workload.total;
    // The larger of the two lost counts is kept rather than their sum, so one request counted as
    // lost in both places is counted once.
    s.total.lost = std::max<std::uint64_t>(s.total.lost, sim.lost());
    s.doubled = sim.doubled();
    s.errorLog = decodedErrorLog(sim);
    s.breaches = sim.breaches();
    // Port errors containing "completed twice" or "never handed over" are treated as counted
    // elsewhere and kept out of breaches; every other one becomes a breach prefixed "port: ",
    // which alone makes exitCode return kExitBreach.
    for (const auto& e : sim.portErrors()) {
        const bool counted = e.find("completed twice") != std::string::npos ||
                             e.find("never handed over") != std::string::npos;
        if (!counted) {
            s.breaches.push_back("port: " + e);
        }
    }
    s.resetsDetected = sim.port().resetsDetected();
    s.interruptStorms = sim.port().interruptStorms();
    s.simulatedNs = sim.machine().now();
    s.interrupted = workload.interrupted;
    // writtenBack is not filled here and stays empty unless the caller sets it after summarizing.
    s.note = workload.note;
    return s;
}

nlohmann::json unitJson(const UnitReport& u) {
    nlohmann::json j = {
        {"target", u.unit.target}, {"lun", u.unit.lun},          {"type", u.type},
        {"vendor", u.unit.vendor}, {"product", u.unit.product},  {"revision", u.unit.revision},
        {"transfer", u.transfer},  {"in_workload", u.inWorkload}};
    // The totals' keys are merged into the unit object itself, not nested under a separate key.
    j.update(totalsJson(u.totals));
    return j;
}

nlohmann::json toJson(const RunSummary& s) {
    nlohmann::json units = nlohmann::json::array();
    for (const auto& u : s.units) {
        units.push_back(unitJson(u));
    }
    nlohmann::json log = nlohmann::json::array();
    for (const auto& e : s.errorLog) {
        log.push_back({{"code", e.code},
                       {"code_value", e.codeValue},
                       {"unique_id", e.uniqueId},
                       {"situation", e.situation},
                       {"target", e.target},
                       {"lun", e.lun}});
    }
    nlohmann::json j = {
        {"machine", {{"name", s.machine}, {"source", s.source}, {"seed", s.seed}}},
        {"adapter",
         {{"found", s.adapter.found},
          {"mode", s.adapter.mode},
          {"port", s.adapter.port},
          {"dma_channel", s.adapter.dmaChannel == SP_UNINITIALIZED_VALUE
                              ? nlohmann::json(nullptr)
                              : nlohmann::json(s.adapter.dmaChannel)},
          {"interrupt", s.adapter.interrupt},
          {"own_id", s.adapter.ownId},
          {"options", s.adapter.options},
          {"maximum_transfer_length", s.adapter.maxTransferLength}}},
        {"units", units},
        {"total", totalsJson(s.total)},
        {"doubled", s.doubled},
        {"error_log", log},
        {"contract_breaches", s.breaches},
        {"resets_detected", s.resetsDetected},
        {"interrupt_storms", s.interruptStorms},
        {"simulated_seconds", static_cast<double>(s.simulatedNs) / 1e9},
        {"interrupted", s.interrupted},
        {"written_back", s.writtenBack},
        {"exit_code", s.exitCode()},
    };
    // The totals also at the top, where a script looks first.
    for (const char* k : {"requests", "bytes", "errors", "miscompares", "lost"}) {
        // Copies, so each of these keys appears both inside "total" and at the top level with the
        // same value.
        j[k] = j["total"][k];
    }
    // The note key is present only when the workload left a note.
    if (!s.note.empty()) {
        j["note"] = s.note;
    }
    return j;
}

void printAdapter(std::ostream& out, const AdapterInfo& a) {
    if (!a.found) {
        // Without an adapter only the board mode and the option string can be shown.
        fmt::print(out, "adapter: not found ({} mode board, options \"{}\")\n", a.mode, a.options);
        return;
    }
    fmt::print(out,
               "adapter: {} mode, port {:#x}, DMA channel {}, interrupt {}, own id {}, options "
               "\"{}\", maximum transfer {} bytes\n",
               a.mode, a.port,
               a.dmaChannel == SP_UNINITIALIZED_VALUE ? "none" : fmt::format("{}", a.dmaChannel),
               a.interrupt, a.ownId, a.options, a.maxTransferLength);
}

void printRequest(std::ostream& out, const RequestRecord& r, bool header) {
    if (header) {
        // The header uses the same column widths as the row format below, so the columns line up.
        fmt::print(out, "{:>7} {:>3}:{:<3} {:<6} {:>8} {:>6} {:>8} {:>5} {:>8} {:>9} {:>10}  {}\n",
                   "#", "tgt", "lun", "op", "lba", "blocks", "bytes", "irqs", "accesses",
                   "stall us", "sim us", "status");
    }
    // A request that never came back shows NOT RETURNED, and its SCSI status is then left out.
    std::string status = r.returned ? srbStatusName(r.srbStatus) : "NOT RETURNED";
    if (r.returned && r.scsiStatus != 0) {
        status += ", " + scsiStatusName(r.scsiStatus);
    }
    // Sense data is appended whenever it is present, whether or not the request came back.
    if (r.sense) {
        status += fmt::format(", {} ({})", senseKeyName(r.sense->key),
                              additionalSenseName(r.sense->asc, r.sense->ascq));
    }
    if (r.retried) {
        status += ", sent again after UNIT ATTENTION";
    }
    if (!r.dataMatches) {
        status += ", DATA MISCOMPARE";
    }
    fmt::print(out,
               "{:>7} {:>3}:{:<3} {:<6} {:>8} {:>6} {:>8} {:>5} {:>8} {:>9.1f} {:>10.1f}  {}\n",
               r.index, r.target, r.lun,
               r.verify  ? "verify"
               : r.write ? "write"
                         : "read",
               r.lba, r.blocks, r.bytes, r.interrupts, r.portAccesses,
               static_cast<double>(r.stallNs) / 1000.0, static_cast<double>(r.simulatedNs) / 1000.0,
               status);
}

void printSummary(std::ostream& out, const RunSummary& s) {
    fmt::print(out, "\nunits\n{:>7}  {:<14} {:<8} {:<16} {:<4}  {}\n", "tgt:lun", "type", "vendor",
               "product", "rev", "transfer");
    for (const auto& u : s.units) {
        fmt::print(out, "{:>3}:{:<3}  {:<14} {:<8} {:<16} {:<4}  {}\n", u.unit.target, u.unit.lun,
                   u.type, u.unit.vendor, u.unit.product, u.unit.revision, u.transfer);
    }
    fmt::print(out, "\nworkload\n{:>7} {:>8} {:>11} {:>8} {:>7} {:>11} {:>9} {:>9} {:>7}\n",
               "tgt:lun", "requests", "bytes", "MB/s", "errors", "miscompares", "irqs/req",
               "acc/req", "lost");
    // The per-unit rows and the total row share this one format, so their columns and rate
    // calculations match.
    auto row = [&](const std::string& name, const Totals& t) {
        fmt::print(out, "{:>7} {:>8} {:>11} {:>8.2f} {:>7} {:>11} {:>9.1f} {:>9.1f} {:>7}\n", name,
                   t.requests, t.bytes, mbPerSecond(t.bytes, t.simulatedNs), t.errors,
                   t.miscompares, perRequest(t.interrupts, t.requests),
                   perRequest(t.portAccesses, t.requests), t.lost);
    };
    for (const auto& u : s.units) {
        if (u.inWorkload) {
            row(fmt::format("{}:{}", u.unit.target, u.unit.lun), u.totals);
        }
    }
    // The total row is always printed, even when no unit took part in the workload.
    row("total", s.total);
    if (!s.note.empty()) {
        fmt::print(out, "note: {}\n", s.note);
    }
    fmt::print(out, "\nrun: {:.3f} s simulated, {} bus resets reported, {} interrupt storms{}\n",
               static_cast<double>(s.simulatedNs) / 1e9, s.resetsDetected, s.interruptStorms,
               s.interrupted ? ", STOPPED by Ctrl-C" : "");
    fmt::print(out, "error log: {} entries\n", s.errorLog.size());
    for (const auto& e : s.errorLog) {
        fmt::print(out, "  target {} lun {}: {} (unique id {}): {}\n", e.target, e.lun, e.code,
                   e.uniqueId, e.situation);
    }
    for (const auto& b : s.breaches) {
        fmt::print(out, "contract: {}\n", b);
    }
    if (s.doubled > 0) {
        fmt::print(out, "requests completed twice: {}\n", s.doubled);
    }
    for (const auto& f : s.writtenBack) {
        fmt::print(out, "written back: {}\n", f);
    }
    const int code = s.exitCode();
    // Only kExitClean reads as clean and kExitInterrupted as stopped; every other status,
    // including a failed request, reads as FAILED.
    fmt::print(out, "result: {} (exit {})\n",
               code == kExitClean         ? "clean"
               : code == kExitInterrupted ? "stopped"
                                          : "FAILED",
               code);
}

}  // namespace cbus::cbsim
