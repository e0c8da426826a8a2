#pragma once

// Time to recovery as a figure per run: how many requests the port driver's timer ended, the bus
// resets the driver and the port driver made, how long a request whose target let go of the bus
// waited for its end, how many SDTR messages the targets received, and whether a healthy disk is
// served after each episode of misbehaviour. The random-phase target and the fault campaign both
// measure with it, and the goals are asserted here only.
//
// A target "lets go" when it goes bus free with a connection open and no COMMAND COMPLETE or
// DISCONNECT before (the bus tells its watcher). The request it hit is the one started to that
// unit before and ended after it; if the target reselected in between, it came back for the
// request itself and the let-go is not counted.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/scene.h"

namespace cbus::e2e {

// The longest a request may wait after its target let go of the bus.
inline constexpr std::uint64_t kLetGoRecoveryNs = 250'000'000;

struct RecoveryFigures {
    std::uint64_t runs = 0;
    std::uint64_t requests = 0;
    std::uint64_t checkConditions = 0;  // requests that ended with CHECK CONDITION status
    std::uint64_t portTimeOuts = 0;     // requests the port driver's timer ended
    std::uint64_t driverResets = 0;     // RST asserted by the adapter outside the port's HwResetBus
    std::uint64_t portResets = 0;       // HwResetBus calls of the port driver
    std::uint64_t targetResets = 0;     // RST asserted by targets (their misbehaviour, not ours)
    std::uint64_t letGoes = 0;          // targets that let go of a request's connection for good
    std::uint64_t timeOutsAfterLetGo = 0;  // of those requests, ended by the port's timer
    std::uint64_t resetsAfterLetGo = 0;    // of those, with a bus reset of ours before their end
    std::uint64_t longestLetGoNs = 0;      // let-go to the end of the request it hit
    std::uint64_t longestFaultNs = 0;      // any fault switch firing to the end of its request
    std::uint64_t sdtr = 0;                // SDTR messages the targets received
    std::uint64_t freshStarts = 0;  // first commands after power-on, a reset or a power cycle
    std::uint64_t healthyChecks = 0;
    std::uint64_t healthyFailures = 0;
    std::vector<std::string> failedChecks;  // the first few, each with what it met

    // Totals, and the longest of the longest.
    void add(const RecoveryFigures& o, std::string_view context = {}) {
        runs += o.runs;
        requests += o.requests;
        checkConditions += o.checkConditions;
        portTimeOuts += o.portTimeOuts;
        driverResets += o.driverResets;
        portResets += o.portResets;
        targetResets += o.targetResets;
        letGoes += o.letGoes;
        timeOutsAfterLetGo += o.timeOutsAfterLetGo;
        resetsAfterLetGo += o.resetsAfterLetGo;
        longestLetGoNs = std::max(longestLetGoNs, o.longestLetGoNs);
        longestFaultNs = std::max(longestFaultNs, o.longestFaultNs);
        sdtr += o.sdtr;
        freshStarts += o.freshStarts;
        healthyChecks += o.healthyChecks;
        healthyFailures += o.healthyFailures;
        for (const auto& f : o.failedChecks) {
            noteFailedCheck(context.empty() ? f : std::string(context) + ": " + f);
        }
    }
    void noteFailedCheck(std::string what) {
        if (failedChecks.size() < 40) {
            failedChecks.push_back(std::move(what));
        }
    }

    // The figures on one line, then the failed healthy checks, one a line.
    std::string report(std::string_view what) const {
        std::string text = line(what);
        for (const auto& c : failedChecks) {
            text += "\n  healthy check failed: " + c;
        }
        return text;
    }
    std::string line(std::string_view what) const {
        return fmt::format(
            "recovery {}: runs {}, requests {} (CHECK CONDITION {}), port time-outs {}, resets "
            "by driver {}, by port {}, by targets {}, let-go {} (then time-out {}, reset {}), "
            "longest let-go to completion {:.3f} ms, longest fault to completion {:.3f} ms, "
            "SDTR {} (fresh starts {}), healthy checks failed {} of {}",
            what, runs, requests, checkConditions, portTimeOuts, driverResets, portResets,
            targetResets, letGoes, timeOutsAfterLetGo, resetsAfterLetGo,
            static_cast<double>(longestLetGoNs) / 1e6, static_cast<double>(longestFaultNs) / 1e6,
            sdtr, freshStarts, healthyFailures, healthyChecks);
    }
};

// Watches one booted scene's bus and port driver from now on. A run is a series of episodes:
// the test hands over each request of one with request(), closes it with endEpisode(), and may
// then check a healthy disk with healthyRead(). What is kept lives for one episode.
class RecoveryWatch {
  public:
    explicit RecoveryWatch(Scene& scene)
        : scene_(scene),
          timeOutsAtStart_(scene.port->timeOuts()),
          portResetsAtStart_(scene.port->portResets()),
          targetResetsAtStart_(scene.bus.targetResets()) {
        scene_.bus.watch([this](const scsi::BusNote& n) {
            const bool ours = n.kind == scsi::BusNote::Kind::InitiatorReset;
            if (ours && !scene_.port->inPortReset()) {
                ++figures_.driverResets;
            }
            if (ours || n.kind == scsi::BusNote::Kind::TargetLetGo ||
                n.kind == scsi::BusNote::Kind::Reselected || n.kind == scsi::BusNote::Kind::Fault) {
                notes_.push_back(n);
            }
        });
    }
    ~RecoveryWatch() { scene_.bus.watch({}); }
    RecoveryWatch(const RecoveryWatch&) = delete;
    RecoveryWatch& operator=(const RecoveryWatch&) = delete;

    // A request of the current episode, once it has come back. `matched`: an execute request,
    // which a let-go or a fault may have hit (an abort or a device reset is only counted).
    void request(std::uint8_t target, std::uint8_t lun, const port::Result& r,
                 bool matched = true) {
        ++figures_.requests;
        figures_.checkConditions += r.scsiStatus == scsi::status::CheckCondition ? 1 : 0;
        if (matched && r.completed) {
            ended_.push_back({target, lun, r.startedNs, r.completedNs, r.timedOut});
        }
    }

    // Matches the episode's let-goes and faults with the requests they hit.
    void endEpisode() {
        for (const auto& n : notes_) {
            if (n.kind != scsi::BusNote::Kind::TargetLetGo &&
                n.kind != scsi::BusNote::Kind::Fault) {
                continue;
            }
            const Ended* hit = requestHit(n);
            if (hit == nullptr) {
                continue;  // no request of this unit was open: nobody waits for it
            }
            const std::uint64_t wait = hit->completedNs - n.atNs;
            if (n.kind == scsi::BusNote::Kind::Fault) {
                figures_.longestFaultNs = std::max(figures_.longestFaultNs, wait);
                continue;
            }
            if (cameBack(n, *hit)) {
                continue;
            }
            ++figures_.letGoes;
            figures_.longestLetGoNs = std::max(figures_.longestLetGoNs, wait);
            figures_.longestFaultNs = std::max(figures_.longestFaultNs, wait);
            figures_.timeOutsAfterLetGo += hit->timedOut ? 1 : 0;
            const bool reset = std::any_of(notes_.begin(), notes_.end(), [&](const auto& r) {
                return r.kind == scsi::BusNote::Kind::InitiatorReset && r.atNs >= n.atNs &&
                       r.atNs <= hit->completedNs;
            });
            figures_.resetsAfterLetGo += reset || hit->timedOut ? 1 : 0;
        }
        notes_.clear();
        ended_.clear();
    }

    // One READ of four blocks from `target`, a disk with the scene's patterned image, that must
    // come back GOOD with the image's bytes. A CHECK CONDITION (the UNIT ATTENTION of a reset)
    // is followed by REQUEST SENSE and the READ again, as a class driver does, twice at most.
    // Counts as a request of its own episode.
    bool healthyRead(std::uint8_t target, std::uint32_t lba = 7) {
        ++figures_.healthyChecks;
        std::string met;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const auto id = scene_.submit(read10(lba, 4), 4 * kBlock, SRB_FLAGS_DATA_IN, target);
            const bool ran = scene_.port->run();
            const port::Result& r = scene_.port->result(id);
            request(target, 0, r);
            if (ran && r.srbStatus == SRB_STATUS_SUCCESS) {
                if (r.data == Scene::image(target, lba, 4 * kBlock)) {
                    endEpisode();
                    return true;
                }
                met = "GOOD with wrong data";
                break;
            }
            if (!ran || !r.completed) {
                met = "a hung run";
                break;
            }
            met = fmt::format("srb status {:#04x}, scsi status {:#04x}{} after {:.3f} ms",
                              r.srbStatus, r.scsiStatus, r.timedOut ? ", port time-out" : "",
                              static_cast<double>(r.completedNs - r.submittedNs) / 1e6);
            if (r.scsiStatus != scsi::status::CheckCondition) {
                break;
            }
            const auto sense = scene_.submit({scsi::op::RequestSense, 0, 0, 0, 18, 0}, 18,
                                             SRB_FLAGS_DATA_IN, target);
            if (!scene_.port->run()) {
                break;
            }
            request(target, 0, scene_.port->result(sense));
        }
        endEpisode();
        ++figures_.healthyFailures;
        figures_.noteFailedCheck(fmt::format("target {}: {}", target, met));
        return false;
    }

    // The run's figures so far; SDTR and fresh starts count from power-on, on every target.
    RecoveryFigures figures() const {
        RecoveryFigures f = figures_;
        f.runs = 1;
        f.portTimeOuts = scene_.port->timeOuts() - timeOutsAtStart_;
        f.portResets = scene_.port->portResets() - portResetsAtStart_;
        f.targetResets = scene_.bus.targetResets() - targetResetsAtStart_;
        for (std::uint8_t id = 0; id < scsi::Bus::kIds; ++id) {
            if (const scsi::Target* t = scene_.bus.target(id)) {
                f.sdtr += t->sdtrReceived();
                f.freshStarts += t->freshStarts();
            }
        }
        return f;
    }

  private:
    struct Ended {
        std::uint8_t target;
        std::uint8_t lun;
        std::uint64_t startedNs;
        std::uint64_t completedNs;
        bool timedOut;
    };

    // The request of the note's unit that was open when it came: the one of its LUN, else the
    // only one to its target (a target that took a command without IDENTIFY may name any LUN).
    const Ended* requestHit(const scsi::BusNote& n) const {
        const Ended* any = nullptr;
        int toTarget = 0;
        for (const auto& e : ended_) {
            if (e.target != n.target || e.startedNs == 0 || e.startedNs > n.atNs ||
                e.completedNs < n.atNs) {
                continue;
            }
            if (e.lun == n.lun) {
                return &e;
            }
            any = &e;
            ++toTarget;
        }
        return toTarget == 1 ? any : nullptr;
    }
    // Whether the target reselected after letting go and before the request ended.
    bool cameBack(const scsi::BusNote& letGo, const Ended& hit) const {
        return std::any_of(notes_.begin(), notes_.end(), [&](const auto& r) {
            return r.kind == scsi::BusNote::Kind::Reselected && r.target == letGo.target &&
                   r.atNs >= letGo.atNs && r.atNs <= hit.completedNs;
        });
    }

    Scene& scene_;
    std::uint64_t timeOutsAtStart_;
    std::uint64_t portResetsAtStart_;
    std::uint64_t targetResetsAtStart_;
    RecoveryFigures figures_;
    std::vector<scsi::BusNote> notes_;
    std::vector<Ended> ended_;
};

// The goals of time to recovery the driver meets, each asserted in this one place. Two more are
// figures that line() prints, not yet goals held: a healthy read right after each round (the
// random target may still hold the bus then, and a data phase it asks for after COMMAND COMPLETE
// costs the bus reset that catches the read), and SDTR only after fresh starts (a CHECK
// CONDITION before any data still renegotiates, so that the sense after a power cycle moves).
inline void expectRecoveryGoals(const RecoveryFigures& f, const std::string& what) {
    EXPECT_EQ(f.timeOutsAfterLetGo, 0u)
        << what << ": requests ended by the port driver's time-out after their target let go";
    EXPECT_EQ(f.resetsAfterLetGo, 0u)
        << what << ": bus resets of ours for requests whose target let go";
    EXPECT_LE(f.longestLetGoNs, kLetGoRecoveryNs)
        << what << ": simulated ns from a target letting go to the end of its request";
}

}  // namespace cbus::e2e
