// The driver under each value of the controller's named settings, in every mode: a bus reset
// driven by a target mid-command, then a run of reads and writes on a disconnecting disk; a
// reselection landing at every step of the driver's next selection; and batches to two
// disconnecting disks that end some commands with CHECK CONDITION, with linked endings and with
// a message other than IDENTIFY after reselecting. Every
// request comes back once with an honest status and exact data; what a value costs (resets,
// time-outs) is printed for the record.
#include <fmt/format.h>

#include "tests/e2e/chip_cases.h"
#include "tests/e2e/scene.h"

namespace cbus::e2e {
namespace {

constexpr std::uint8_t kDisk = 0;

// The counts every run prints, for the record of what a value costs.
struct Cost {
    int requests = 0;
    int failed = 0;
    int timedOut = 0;
    int resets = 0;
    std::size_t logEntries = 0;
};

void printCost(const char* scenario, const std::string& value, BoardKind mode, const Cost& c) {
    fmt::print(
        "{} under {} in {}: requests {}, failed {}, resets detected {}, time-outs {}, "
        "error-log entries {}\n",
        scenario, value, modeName(mode), c.requests, c.failed, c.resets, c.timedOut, c.logEntries);
}

Cost costOf(Scene& scene, int requests, int failed, int timedOut) {
    return {requests, failed, timedOut, scene.port->resetsDetected(),
            scene.port->errorLog().size()};
}

// Recoveries may be logged; nothing is lost, completed twice or moved outside a request.
void expectNoBreach(Scene& scene) {
    EXPECT_TRUE(scene.port->errors().empty()) << scene.port->errors().front();
    EXPECT_EQ(scene.port->interruptStorms(), 0);
    EXPECT_EQ(scene.breaches("sbic").size(), 0u);
    EXPECT_EQ(scene.breaches("board").size(), 0u);
}

void busResetRun(BoardKind mode, const sbic::SbicSettings& chip, const std::string& value) {
    Scene scene(mode, "/discon", chip);
    auto& disk = scene.addDisk(kDisk);
    scene.boot();
    disk.fail(scsi::Fault::ResetBus, [] {
        scsi::FaultTrigger s;
        s.skip = 2;
        s.times = 2;
        return s;
    }());
    int requests = 0;
    int failed = 0;
    int timedOut = 0;
    for (std::uint32_t i = 0; i < 12; ++i) {
        const std::uint32_t lba = 40 + i * 16;
        std::vector<std::uint8_t> data(8 * kBlock);
        const bool write = i % 3 == 2;
        if (write) {
            data = Scene::image(kDisk, lba, data.size());
        }
        const Outcome out = scene.runRequest(write ? write10(lba, 8) : read10(lba, 8), data);
        ++requests;
        timedOut += scene.lastTimedOut ? 1 : 0;
        if (out.srbStatus != SRB_STATUS_SUCCESS) {
            ++failed;
            continue;
        }
        EXPECT_EQ(out.length, 8 * kBlock);
        EXPECT_EQ(write ? scene.stored(kDisk, lba, 8 * kBlock) : data,
                  Scene::image(kDisk, lba, 8 * kBlock))
            << "request " << i;
    }
    // The two resets end the requests they meet; a value the driver does not expect may cost
    // one more (its recovery), never a request.
    EXPECT_LE(failed, 4);
    EXPECT_GE(scene.machine.trace().count("bus", "reset"), 2u);
    std::vector<std::uint8_t> data(16 * kBlock);
    EXPECT_EQ(scene.runRequest(read10(300, 16), data).srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(data, Scene::image(kDisk, 300, 16 * kBlock));
    printCost("bus reset", value, mode, costOf(scene, requests + 1, failed, timedOut));
    expectNoBreach(scene);
}

using BusResetCase = std::tuple<BoardKind, sbic::BusResetSeen>;

class BusResetSetting : public ::testing::TestWithParam<BusResetCase> {};

TEST_P(BusResetSetting, EveryRequestComesBackAndTheDiskIsServedAfter) {
    const auto [mode, seen] = GetParam();
    sbic::SbicSettings chip;
    chip.busReset = seen;
    busResetRun(mode, chip, std::string("bus reset seen ") + sbic::busResetSeenName(seen));
}

INSTANTIATE_TEST_SUITE_P(
    Values, BusResetSetting,
    ::testing::Combine(::testing::ValuesIn(kModes),
                       ::testing::Values(sbic::BusResetSeen::LikeResetCommand,
                                         sbic::BusResetSeen::DisconnectOnly,
                                         sbic::BusResetSeen::LikeHardwareReset)),
    [](const auto& p) {
        return std::string(modeName(std::get<0>(p.param))) +
               sbic::busResetSeenName(std::get<1>(p.param));
    });

// A reset like the hardware one leaves the controller running its Reset command (own-ID settings
// written again) while the port driver hands over the next requests: they wait for the Reset's
// completion, not run into it. One reset, at most one report; the requests it did not meet
// succeed.
TEST_P(BusResetSetting, RequestsAfterTheResetWaitForTheController) {
    const auto [mode, seen] = GetParam();
    sbic::SbicSettings chip;
    chip.busReset = seen;
    Scene scene(mode, "/discon", chip);
    auto& disk0 = scene.addDisk(0, quietStart({}), 4096);
    scene.addDisk(1, quietStart({}), 4096);
    scene.boot();
    disk0.fail(scsi::Fault::ResetBus, [] {
        scsi::FaultTrigger s;
        s.times = 1;
        return s;
    }());
    const auto met = scene.submit(read10(8, 4), 4 * kBlock, SRB_FLAGS_DATA_IN, 0);
    ASSERT_TRUE(scene.port->run());
    EXPECT_NE(scene.port->result(met).srbStatus, SRB_STATUS_SUCCESS);
    // Handed over while the controller may still be coming back from the reset.
    std::vector<port::SimPort::RequestId> after;
    for (std::uint8_t n = 0; n < 4; ++n) {
        after.push_back(scene.submit(read10(64 * n, 4), 4 * kBlock, SRB_FLAGS_DATA_IN, n % 2));
    }
    ASSERT_TRUE(scene.port->run());
    for (std::uint8_t n = 0; n < 4; ++n) {
        const port::Result& r = scene.port->result(after[n]);
        EXPECT_EQ(r.srbStatus, SRB_STATUS_SUCCESS) << "request " << int{n};
        EXPECT_EQ(r.data, Scene::image(n % 2, 64 * n, 4 * kBlock)) << "request " << int{n};
    }
    EXPECT_LE(scene.port->resetsDetected(), 1);  // none where the controller does not show it
    expectNoBreach(scene);
}

// ---------------------------------------------------------------- the other open settings

class OpenSetting : public ::testing::TestWithParam<std::tuple<BoardKind, ChipCase>> {};

TEST_P(OpenSetting, BusResetFromATarget) {
    const auto& [mode, c] = GetParam();
    busResetRun(mode, c.chip, c.name);
}

constexpr std::uint32_t kWriteArea = 2048;  // reads below, writes above

// Four batches of six requests to two disconnecting disks at once. Disk 0 ends two commands with
// CHECK CONDITION and one with INTERMEDIATE status and LINKED COMMAND COMPLETE; disk 1 ends one
// with GOOD and LINKED COMMAND COMPLETE and twice sends NO OPERATION instead of IDENTIFY after
// reselecting.
TEST_P(OpenSetting, BatchesWithOddEndings) {
    const auto& [mode, c] = GetParam();
    Scene scene(mode, "/discon", c.chip);
    scene.portSettings.defaultTimeOutSeconds = 2;
    auto& disk0 = scene.addDisk(0, {}, 8192);
    auto& disk1 = scene.addDisk(1, {}, 8192);
    scene.boot();
    auto trigger = [](std::uint32_t skip, std::uint32_t times, std::vector<std::uint8_t> message) {
        scsi::FaultTrigger t;
        t.skip = skip;
        t.times = times;
        t.message = std::move(message);
        return t;
    };
    disk0.fail(scsi::Fault::CheckCondition, trigger(3, 2, {}));
    disk0.fail(scsi::Fault::LinkedCommandComplete,
               trigger(7, 1, {scsi::msg::LinkedCommandComplete}));
    disk1.fail(scsi::Fault::LinkedCommandComplete, trigger(4, 1, {}));
    disk1.fail(scsi::Fault::ReselectWithoutIdentify, trigger(2, 2, {scsi::msg::NoOperation}));

    struct Sent {
        port::SimPort::RequestId id;
        std::uint8_t target;
        bool write;
        std::uint32_t lba;
        std::vector<std::uint8_t> data;
    };
    int requests = 0;
    int failed = 0;
    int timedOut = 0;
    int checkConditions = 0;
    std::uint32_t nextWrite = kWriteArea;
    for (std::uint32_t round = 0; round < 4; ++round) {
        std::vector<Sent> batch;
        for (std::uint32_t n = 0; n < 6; ++n) {
            Sent s;
            s.target = static_cast<std::uint8_t>(n % 2);
            s.write = (round + n) % 3 == 2;
            const auto blocks = static_cast<std::uint16_t>(1 + (round * 5 + n * 3) % 16);
            s.lba = s.write ? nextWrite : 64 * (round * 6 + n);
            port::Request r;
            r.target = s.target;
            r.length = blocks * kBlock;
            if (s.write) {
                nextWrite += 16;
                s.data = Scene::image(static_cast<std::uint8_t>(s.target + 4), s.lba, r.length);
                r.cdb = write10(s.lba, blocks);
                r.flags = SRB_FLAGS_DATA_OUT;
                r.dataOut = s.data;
            } else {
                r.cdb = read10(s.lba, blocks);
                r.flags = SRB_FLAGS_DATA_IN;
            }
            s.id = scene.port->submit(std::move(r));
            batch.push_back(std::move(s));
        }
        ASSERT_TRUE(scene.port->run()) << "the run hung (round " << round << ")";
        for (const Sent& s : batch) {
            const port::Result& res = scene.port->result(s.id);
            ++requests;
            ASSERT_TRUE(res.completed);
            timedOut += res.timedOut ? 1 : 0;
            checkConditions += res.scsiStatus == scsi::status::CheckCondition ? 1 : 0;
            if (res.srbStatus != SRB_STATUS_SUCCESS) {
                ++failed;
                continue;
            }
            // A good status of a linked ending (INTERMEDIATE) may pass as done.
            EXPECT_EQ(res.scsiStatus & ~scsi::status::Intermediate, scsi::status::Good);
            if (s.write) {
                EXPECT_EQ(scene.stored(s.target, s.lba, s.data.size()), s.data)
                    << "write to " << int{s.target} << " at " << s.lba << " reported done";
            } else {
                EXPECT_EQ(res.data, Scene::image(s.target, s.lba, res.data.size()))
                    << "read of " << int{s.target} << " at " << s.lba << " reported done";
            }
        }
    }
    // The disk's CHECK CONDITIONs (and any UNIT ATTENTION after a reset) reach the class driver
    // as such under every value; the other odd endings may cost requests and recoveries.
    EXPECT_GE(checkConditions, 2);
    printCost("batches and odd endings", c.name, mode, costOf(scene, requests, failed, timedOut));
    expectNoBreach(scene);
    for (std::uint8_t t = 0; t < 2; ++t) {
        scene.target = t;
        std::vector<std::uint8_t> data(4 * kBlock);
        EXPECT_EQ(scene.runRequest(read10(100, 4), data).srbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(data, Scene::image(t, 100, 4 * kBlock));
    }
}

// Disk 0 takes a read, leaves the bus after the command and comes back after `delay`; the read to
// disk 1, handed over with it, is selected as soon as the bus is free. Swept over the delay, disk
// 0's reselection lands at every step of the driver's selection of disk 1: before it, while its
// registers are written (the command then meets the pending interrupt), while the command is
// decoded, and after it. Both reads come back once, with the disks' bytes.
TEST_P(OpenSetting, ReselectionLandsAsTheNextSelectionGoesOut) {
    const auto& [mode, c] = GetParam();
    std::size_t lateSelects = 0;
    std::size_t droppedSelects = 0;
    std::size_t held = 0;
    Cost cost;
    for (std::uint64_t delay = 500; delay <= 120'000; delay += delay < 20'000 ? 500 : 2'000) {
        SCOPED_TRACE(fmt::format("reselection {} ns after bus free", delay));
        Scene scene(mode, "/discon", c.chip);
        scene.portSettings.defaultTimeOutSeconds = 2;
        scene.recordOnly({TraceCategory::Sbic});  // the controller's events are all it reads
        scsi::TargetSettings quick;
        quick.disconnects = false;
        quick.reselectDelayNs = delay;
        auto& disk0 = scene.addDisk(0, quick);
        scene.addDisk(1, quick);
        scene.boot();
        scsi::FaultTrigger always;
        disk0.fail(scsi::Fault::DisconnectAfterCommand, always);
        const std::size_t mark = scene.machine.trace().mark();
        const auto first = scene.submit(read10(200, 4), 4 * kBlock, SRB_FLAGS_DATA_IN, 0);
        const auto second = scene.submit(read10(300, 4), 4 * kBlock, SRB_FLAGS_DATA_IN, 1);
        ASSERT_TRUE(scene.port->run()) << "the run hung";
        for (const auto& [id, target, lba] :
             {std::tuple(first, 0, 200u), std::tuple(second, 1, 300u)}) {
            const port::Result& res = scene.port->result(id);
            ++cost.requests;
            ASSERT_TRUE(res.completed);
            cost.timedOut += res.timedOut ? 1 : 0;
            cost.failed += res.srbStatus != SRB_STATUS_SUCCESS ? 1 : 0;
            EXPECT_EQ(res.srbStatus, SRB_STATUS_SUCCESS);
            EXPECT_EQ(res.data, Scene::image(static_cast<std::uint8_t>(target), lba, 4 * kBlock));
        }
        lateSelects += scene.machine.trace().since(mark, "sbic", "late-select").size();
        droppedSelects += scene.machine.trace().since(mark, "sbic", "select-dropped").size();
        held += scene.machine.trace().since(mark, "sbic", "reselection-held").size();
        cost.resets += scene.port->resetsDetected();
        cost.logEntries += scene.port->errorLog().size();
        expectNoBreach(scene);
    }
    // The sweep does meet the race, both ways, and under BusHeld the reselection waits for the
    // disconnect's status to be read; the race costs no request and no recovery.
    EXPECT_GT(lateSelects, 0u);
    EXPECT_GT(droppedSelects, 0u);
    EXPECT_EQ(held > 0, c.chip.pendingEvents == sbic::PendingEvents::BusHeld);
    EXPECT_EQ(cost.timedOut, 0);
    EXPECT_EQ(cost.resets, 0);
    printCost("reselection race", c.name, mode, cost);
}

INSTANTIATE_TEST_SUITE_P(Values, OpenSetting,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(openSettingCases())),
                         [](const auto& p) {
                             return std::string(modeName(std::get<0>(p.param))) +
                                    std::get<1>(p.param).name;
                         });

}  // namespace
}  // namespace cbus::e2e
