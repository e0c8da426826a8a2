// Fault campaign: two disks that misbehave at random (every fault switch may be on, each firing
// with a small chance per command) under a batch of reads and writes to both at once, in each
// transfer mode, with and without disconnection, with and without abort and device-reset
// requests mixed in. Requests may fail; what must hold is that every request comes back exactly
// once, nothing hangs, no byte lands outside a buffer, a read that succeeds carries the image's
// bytes and a write that succeeds is on the disk. After each round both disks, their faults held,
// are read once more; each run prints its figures of time to recovery
// (tests/e2e/recovery_figures.h), held to the goals the driver meets. The normal campaign, with
// CHECK CONDITION as the only fault besides the odd power cycle and bus reset, also counts SDTR
// exchanges against fresh starts.
//
// CBUS_CAMPAIGN_SEEDS sets the seeds run per mode and option (CBUS_CAMPAIGN_FIRST the first
// one; by default 20 for the plain campaign, 8 under each controller setting): a wider sweep is
// the same test, e.g. CBUS_CAMPAIGN_SEEDS=60 build/e2e_fault_campaign_test.
// CBUS_CAMPAIGN_TRACE=1 prints the whole trace of a failing run.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tuple>

#include "platform/machine/random.h"
#include "tests/e2e/chip_cases.h"
#include "tests/e2e/environment.h"
#include "tests/e2e/recovery_figures.h"
#include "tests/e2e/scene.h"

namespace cbus::e2e {
namespace {

constexpr scsi::Fault kFaults[] = {
    scsi::Fault::RejectSdtr,
    scsi::Fault::CounterOfferSdtr,
    scsi::Fault::SdtrOutOfLimits,
    scsi::Fault::InitiateSdtr,
    scsi::Fault::InitiateWdtr,
    scsi::Fault::DisconnectAfterCommand,
    scsi::Fault::DisconnectMidData,
    scsi::Fault::DisconnectMidDataNoSdp,
    scsi::Fault::DisconnectNoSdp,
    scsi::Fault::RestorePointers,
    scsi::Fault::ModifyDataPointer,
    scsi::Fault::ParityError,
    scsi::Fault::BusFree,
    scsi::Fault::ReselectWithoutIdentify,
    scsi::Fault::ReselectWrongLun,
    scsi::Fault::Stall,
    scsi::Fault::NoSelectionResponse,
    scsi::Fault::Busy,
    scsi::Fault::CheckCondition,
    scsi::Fault::ExtendedMessage,
    scsi::Fault::SurplusMessageBytes,
    scsi::Fault::UnknownMessage,
    scsi::Fault::InitiateRecovery,
    scsi::Fault::LinkedCommandComplete,
    scsi::Fault::ResetBus,
    scsi::Fault::LoseAgreement,
};
constexpr scsi::Phase kPhases[] = {scsi::Phase::DataIn,  scsi::Phase::DataOut,
                                   scsi::Phase::Status,  scsi::Phase::MessageIn,
                                   scsi::Phase::Command, scsi::Phase::MessageOut};

// The seeds of a run: the committed ones, or as many as the environment asks for.
std::vector<std::uint64_t> campaignSeeds(std::uint64_t committed) {
    return seedsFromEnvironment("CBUS_CAMPAIGN_SEEDS", "CBUS_CAMPAIGN_FIRST", committed);
}

constexpr std::uint32_t kReadArea = 2048;  // reads below, writes above: a failed write never
                                           // spoils what a read is checked against

// Turns on a random set of fault switches, each with its own arguments and chance; says which.
// `messages`: a reselection may bring a message other than IDENTIFY, and a linked ending may
// come after INTERMEDIATE status (both made from values already drawn, so that a seed's other
// faults stay as they were).
std::string misbehave(scsi::Disk& disk, Random& pick, bool messages = false) {
    std::string chosen;
    for (scsi::Fault f : kFaults) {
        if (!pick.chance(0.35)) {
            continue;
        }
        scsi::FaultTrigger s;
        s.probability = 0.02 + static_cast<double>(pick.below(8)) / 100.0;
        s.phase = kPhases[pick.below(std::size(kPhases))];
        s.byte = static_cast<std::uint32_t>(pick.below(3) == 0 ? pick.below(4) : pick.below(3000));
        // Back only: a target that skips ahead leaves a hole no initiator can see.
        s.argument = -static_cast<std::int32_t>(pick.below(1024));
        s.lun = static_cast<std::uint8_t>(1 + pick.below(7));
        s.durationNs = 100'000 + pick.below(20'000'000);
        if (f == scsi::Fault::UnknownMessage || f == scsi::Fault::SurplusMessageBytes) {
            s.message.assign(1 + pick.below(3), static_cast<std::uint8_t>(pick.below(256)));
        }
        if (f == scsi::Fault::ExtendedMessage) {
            s.message = {0x01, static_cast<std::uint8_t>(pick.below(6)), 0x00, 0x00, 0x00};
        }
        if (messages && f == scsi::Fault::ReselectWithoutIdentify && s.lun % 2 == 0) {
            s.message = {static_cast<std::uint8_t>(s.byte & 0x7F)};
        }
        if (messages && f == scsi::Fault::LinkedCommandComplete && s.lun % 2 == 0) {
            s.message = {s.lun % 4 == 0 ? scsi::msg::LinkedCommandComplete
                                        : scsi::msg::LinkedCommandCompleteWithFlag};
        }
        disk.fail(f, s);
        chosen += std::string(" ") + scsi::faultName(f);
    }
    return chosen;
}

// The faults of normal traffic: CHECK CONDITION with a sense key drawn anew for each round
// (medium errors among them), and now and then a power cycle or a bus reset from the disk.
constexpr scsi::Sense kNormalSenses[] = {
    {scsi::sense::MediumError, 0x11, 0x00},     // unrecovered read error
    {scsi::sense::MediumError, 0x0C, 0x00},     // write error
    {scsi::sense::HardwareError, 0x44, 0x00},   // internal target failure
    {scsi::sense::NotReady, 0x04, 0x01},        // becoming ready
    {0x01, 0x17, 0x01},                         // recovered error, with retries
    {scsi::sense::IllegalRequest, 0x21, 0x00},  // LBA out of range
    {scsi::sense::UnitAttention, 0x2A, 0x01},   // mode parameters changed
    {scsi::sense::AbortedCommand, 0x00, 0x00},
};

std::string misbehaveNormally(scsi::Disk& disk, Random& pick) {
    scsi::FaultTrigger check;
    check.probability = 0.05 + static_cast<double>(pick.below(11)) / 100.0;
    check.sense = kNormalSenses[pick.below(std::size(kNormalSenses))];
    disk.fail(scsi::Fault::CheckCondition, check);
    std::string chosen =
        fmt::format(" check-condition {:x}/{:02x}", check.sense.key, check.sense.asc);
    for (scsi::Fault f : {scsi::Fault::LoseAgreement, scsi::Fault::ResetBus}) {
        if (pick.chance(0.5)) {
            scsi::FaultTrigger s;
            s.probability = 0.03 + static_cast<double>(pick.below(5)) / 100.0;
            disk.fail(f, s);
            chosen += std::string(" ") + scsi::faultName(f);
        }
    }
    return chosen;
}

// What the figures rest on: a disk tells of letting go of the bus only where no COMMAND COMPLETE
// or DISCONNECT announced the bus free, and a fresh start comes with power-on and a power cycle.
struct LetGoCase {
    const char* name;
    scsi::Fault fault;
    scsi::FaultTrigger trigger;
    std::uint64_t letGoes;
    std::uint64_t freshStarts;  // after the boot's one
};

scsi::FaultTrigger once(scsi::Phase phase, std::uint32_t byte = 0,
                        std::vector<std::uint8_t> message = {}) {
    scsi::FaultTrigger t;
    t.times = 1;
    t.phase = phase;
    t.byte = byte;
    t.message = std::move(message);
    return t;
}

class LetGo : public ::testing::TestWithParam<LetGoCase> {};

TEST_P(LetGo, IsToldOnlyForAnUnannouncedBusFree) {
    const LetGoCase& c = GetParam();
    Scene scene(BoardKind::Window, "/discon");
    auto& disk = scene.addDisk(0);
    scene.boot();
    ASSERT_EQ(disk.freshStarts(), 1u);
    std::vector<scsi::BusNote> told;
    scene.bus.watch([&](const scsi::BusNote& n) {
        if (n.kind == scsi::BusNote::Kind::TargetLetGo) {
            told.push_back(n);
        }
    });
    disk.fail(c.fault, c.trigger);
    std::vector<std::uint8_t> data(8 * kBlock);
    scene.runRequest(read10(16, 8), data);
    scene.bus.watch({});
    EXPECT_EQ(disk.unexpectedFrees(), c.letGoes);
    ASSERT_EQ(told.size(), c.letGoes);
    for (const auto& n : told) {
        EXPECT_EQ(n.target, 0);
        EXPECT_EQ(n.lun, 0);
    }
    EXPECT_EQ(disk.freshStarts(), 1 + c.freshStarts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LetGo,
    ::testing::Values(
        LetGoCase{"BusFreeInData", scsi::Fault::BusFree, once(scsi::Phase::DataIn, 700), 1, 0},
        LetGoCase{"BusFreeBeforeStatus", scsi::Fault::BusFree, once(scsi::Phase::Status), 1, 0},
        LetGoCase{"BusFreeAfterStatus", scsi::Fault::BusFree, once(scsi::Phase::MessageIn), 1, 0},
        LetGoCase{"LinkedCommandComplete", scsi::Fault::LinkedCommandComplete,
                  once(scsi::Phase::DataIn), 1, 0},
        LetGoCase{"DisconnectMidData", scsi::Fault::DisconnectMidData,
                  once(scsi::Phase::DataIn, 1024), 0, 0},
        LetGoCase{"SurplusMessageBytes", scsi::Fault::SurplusMessageBytes,
                  once(scsi::Phase::DataIn, 0, {scsi::msg::NoOperation}), 0, 0},
        LetGoCase{"LoseAgreement", scsi::Fault::LoseAgreement, once(scsi::Phase::DataIn), 0, 1}),
    [](const auto& p) { return std::string(p.param.name); });

// Board, "/discon", abort and device-reset requests mixed in, seed.
class FaultCampaign
    : public ::testing::TestWithParam<std::tuple<BoardKind, bool, bool, std::uint64_t>> {};

// `openSetting`: the name of a case of the controller's open settings; its runs also bring the
// odd messages, and print what they cost. `normal`: only the faults of normal traffic.
void runCampaign(BoardKind mode, bool discon, bool controls, std::uint64_t seed,
                 sbic::SbicSettings chip = {}, const std::string& openSetting = {},
                 bool normal = false) {
    const bool messages = !openSetting.empty();
    Random pick(seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(mode));
    Scene scene(mode, discon ? "/discon" : "", chip);
    scene.portSettings.defaultTimeOutSeconds = 2;
    const bool printTrace = fromEnvironment("CBUS_CAMPAIGN_TRACE", 0) != 0;
    if (!printTrace) {
        scene.recordNothing();
    }
    std::vector<scsi::Disk*> disks{&scene.addDisk(0, {}, 8192), &scene.addDisk(1, {}, 8192)};
    scene.boot();
    std::string faults;
    for (auto* d : disks) {
        faults += " |" + (normal ? misbehaveNormally(*d, pick) : misbehave(*d, pick, messages));
    }
    SCOPED_TRACE("faults:" + faults);
    RecoveryWatch watch(scene);

    struct Sent {
        port::SimPort::RequestId id;
        std::uint8_t target;
        bool write;
        std::uint32_t lba;
        std::vector<std::uint8_t> data;
    };
    std::uint32_t nextWrite = kReadArea;
    int requests = 0;
    int failed = 0;
    int timedOut = 0;
    for (int round = 0; round < 4; ++round) {
        if (normal && round > 0) {
            for (auto* d : disks) {
                scsi::FaultTrigger check;
                check.probability = 0.05 + static_cast<double>(pick.below(11)) / 100.0;
                check.sense = kNormalSenses[pick.below(std::size(kNormalSenses))];
                d->fail(scsi::Fault::CheckCondition, check);
            }
        }
        std::vector<Sent> batch;
        for (int n = 0; n < 6; ++n) {
            Sent s;
            s.target = static_cast<std::uint8_t>(pick.below(2));
            s.write = pick.chance(0.4);
            const auto blocks = static_cast<std::uint16_t>(1 + pick.below(16));
            s.lba = s.write ? nextWrite : static_cast<std::uint32_t>(pick.below(kReadArea - 16));
            if (s.write) {
                nextWrite += 16;
                s.data.resize(blocks * kBlock);
                for (auto& b : s.data) {
                    b = static_cast<std::uint8_t>(pick.below(256));
                }
            }
            port::Request r;
            r.target = s.target;
            r.cdb = s.write ? write10(s.lba, blocks) : read10(s.lba, blocks);
            r.length = blocks * kBlock;
            r.flags = s.write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
            r.dataOut = s.data;
            s.id = scene.port->submit(std::move(r));
            batch.push_back(std::move(s));
        }
        // Now and then the class driver gives up on a request, or resets a device.
        std::vector<port::SimPort::RequestId> control;
        if (controls && pick.chance(0.3)) {
            port::Request abort;
            abort.function = SRB_FUNCTION_ABORT_COMMAND;
            const Sent& victim = batch[pick.below(batch.size())];
            abort.target = victim.target;
            abort.abortOf = victim.id;
            control.push_back(scene.port->submit(abort));
        }
        if (controls && pick.chance(0.15)) {
            port::Request reset;
            reset.function = SRB_FUNCTION_RESET_DEVICE;
            reset.target = static_cast<std::uint8_t>(pick.below(2));
            control.push_back(scene.port->submit(reset));
        }
        ASSERT_TRUE(scene.port->run()) << "the run hung (round " << round << ")";
        for (const auto id : control) {
            EXPECT_TRUE(scene.port->result(id).completed);
            watch.request(0, 0, scene.port->result(id), false);
        }
        for (const Sent& s : batch) {
            const port::Result& res = scene.port->result(s.id);
            ASSERT_TRUE(res.completed);
            watch.request(s.target, 0, res);
            ++requests;
            timedOut += res.timedOut ? 1 : 0;
            if (res.srbStatus != SRB_STATUS_SUCCESS) {
                ++failed;
                continue;
            }
            const std::size_t n = scene.port->result(s.id).data.size();
            if (s.write) {
                EXPECT_EQ(scene.stored(s.target, s.lba, n), s.data)
                    << "write to " << int{s.target} << " at " << s.lba << " reported done";
            } else {
                EXPECT_EQ(res.data, Scene::image(s.target, s.lba, n))
                    << "read of " << int{s.target} << " at " << s.lba << " reported done";
            }
        }
        watch.endEpisode();
        // Both disks are served right after the round, whatever it left behind.
        for (auto* d : disks) {
            d->holdFaults(true);
        }
        for (auto* d : disks) {
            watch.healthyRead(d->id(), 100 + static_cast<std::uint32_t>(round));
        }
        for (auto* d : disks) {
            d->holdFaults(false);
        }
    }
    EXPECT_TRUE(scene.port->errors().empty()) << scene.port->errors().front();
    EXPECT_EQ(scene.port->interruptStorms(), 0);
    EXPECT_EQ(scene.breaches("sbic").size(), 0u);
    EXPECT_EQ(scene.breaches("board").size(), 0u);
    if (messages) {
        fmt::print(
            "campaign under {} in {} seed {}: requests {}, failed {}, resets detected {}, "
            "time-outs {}, error-log entries {}\n",
            openSetting, modeName(mode), seed, requests, failed, scene.port->resetsDetected(),
            timedOut, scene.port->errorLog().size());
    }
    const RecoveryFigures figures = watch.figures();
    const std::string name =
        fmt::format("campaign{} in {}{}{}{} seed {}", normal ? " normal" : "", modeName(mode),
                    discon ? " discon" : "", controls ? " controls" : "",
                    openSetting.empty() ? "" : " under " + openSetting, seed);
    fmt::print("{}\n", figures.report(name));
    expectRecoveryGoals(figures, name);

    // With the faults off, both disks are served again.
    for (auto* d : disks) {
        d->clearFaults();
    }
    for (std::uint8_t t = 0; t < 2; ++t) {
        scene.target = t;
        std::vector<std::uint8_t> data(4 * kBlock);
        EXPECT_EQ(scene.runRequest(read10(100, 4), data).srbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(data, Scene::image(t, 100, 4 * kBlock));
    }
    if (printTrace && ::testing::Test::HasFailure()) {
        for (const auto& e : scene.machine.trace().events()) {
            fmt::print(stderr, "{}\n", e.format());
        }
    }
}

TEST_P(FaultCampaign, EveryRequestComesBackAndNoDataIsWrong) {
    const auto [mode, discon, controls, seed] = GetParam();
    runCampaign(mode, discon, controls, seed);
}

// The same campaign with each way the controller may show a bus reset from the bus. Shown like a
// hardware reset (0x00, OWN ID lost), the controller must be given its own-ID settings again, or
// it stays without advanced features at the wrong clock divisor and later requests fail.
class FaultCampaignBusReset
    : public ::testing::TestWithParam<std::tuple<BoardKind, sbic::BusResetSeen, std::uint64_t>> {};

TEST_P(FaultCampaignBusReset, EveryRequestComesBackAndNoDataIsWrong) {
    const auto [mode, seen, seed] = GetParam();
    sbic::SbicSettings chip;
    chip.busReset = seen;
    runCampaign(mode, true, true, seed, chip);
}

std::string busResetName(const ::testing::TestParamInfo<FaultCampaignBusReset::ParamType>& p) {
    return std::string(modeName(std::get<0>(p.param))) +
           sbic::busResetSeenName(std::get<1>(p.param)) + "Seed" +
           std::to_string(std::get<2>(p.param));
}

INSTANTIATE_TEST_SUITE_P(
    Values, FaultCampaignBusReset,
    ::testing::Combine(::testing::ValuesIn(kModes),
                       ::testing::Values(sbic::BusResetSeen::LikeResetCommand,
                                         sbic::BusResetSeen::DisconnectOnly,
                                         sbic::BusResetSeen::LikeHardwareReset),
                       ::testing::ValuesIn(campaignSeeds(8))),
    busResetName);

// Seeds of a wider run (60 per mode and value) that once found a fault, kept as they are.
INSTANTIATE_TEST_SUITE_P(
    Found, FaultCampaignBusReset,
    ::testing::Values(
        std::tuple(BoardKind::Fifo, sbic::BusResetSeen::LikeHardwareReset, std::uint64_t{38}),
        std::tuple(BoardKind::Window, sbic::BusResetSeen::LikeHardwareReset, std::uint64_t{31}),
        std::tuple(BoardKind::Plain, sbic::BusResetSeen::LikeHardwareReset, std::uint64_t{38})),
    busResetName);

// The same campaign under every value of the controller's other open settings, with reselections
// that bring a message other than IDENTIFY and linked endings after INTERMEDIATE status.
class FaultCampaignSetting
    : public ::testing::TestWithParam<std::tuple<BoardKind, ChipCase, std::uint64_t>> {};

TEST_P(FaultCampaignSetting, EveryRequestComesBackAndNoDataIsWrong) {
    const auto& [mode, c, seed] = GetParam();
    runCampaign(mode, true, true, seed, c.chip, c.name);
}

INSTANTIATE_TEST_SUITE_P(Values, FaultCampaignSetting,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(openSettingCases()),
                                            ::testing::ValuesIn(campaignSeeds(8))),
                         [](const auto& p) {
                             return std::string(modeName(std::get<0>(p.param))) +
                                    std::get<1>(p.param).name + "Seed" +
                                    std::to_string(std::get<2>(p.param));
                         });

// The campaign of normal traffic: CHECK CONDITION of several kinds, the odd power cycle and bus
// reset. Its SDTR exchanges are printed beside its fresh starts: renegotiation should belong to
// fresh starts only, and a CHECK CONDITION before any data still costs one.
class FaultCampaignNormal
    : public ::testing::TestWithParam<std::tuple<BoardKind, bool, std::uint64_t>> {};

TEST_P(FaultCampaignNormal, EveryRequestComesBackAndNoDataIsWrong) {
    const auto [mode, discon, seed] = GetParam();
    runCampaign(mode, discon, false, seed, {}, {}, true);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FaultCampaignNormal,
                         ::testing::Combine(::testing::ValuesIn(kModes), ::testing::Bool(),
                                            ::testing::ValuesIn(campaignSeeds(10))),
                         [](const auto& p) {
                             return std::string(modeName(std::get<0>(p.param))) +
                                    (std::get<1>(p.param) ? "Discon" : "") + "Seed" +
                                    std::to_string(std::get<2>(p.param));
                         });

std::string campaignName(const ::testing::TestParamInfo<FaultCampaign::ParamType>& p) {
    return std::string(modeName(std::get<0>(p.param))) + (std::get<1>(p.param) ? "Discon" : "") +
           (std::get<2>(p.param) ? "Controls" : "") + "Seed" + std::to_string(std::get<3>(p.param));
}

INSTANTIATE_TEST_SUITE_P(Seeds, FaultCampaign,
                         ::testing::Combine(::testing::ValuesIn(kModes), ::testing::Bool(),
                                            ::testing::Bool(),
                                            ::testing::ValuesIn(campaignSeeds(20))),
                         campaignName);

// Seeds of wider runs (2,200 per mode and option without control requests, 400 with) that once
// found a fault, kept as they are.
INSTANTIATE_TEST_SUITE_P(
    Found, FaultCampaign,
    ::testing::Values(std::tuple(BoardKind::Fifo, true, false, std::uint64_t{48}),
                      std::tuple(BoardKind::Fifo, true, false, std::uint64_t{498}),
                      std::tuple(BoardKind::Window, true, false, std::uint64_t{131}),
                      std::tuple(BoardKind::Window, true, false, std::uint64_t{167}),
                      std::tuple(BoardKind::Window, true, false, std::uint64_t{190}),
                      std::tuple(BoardKind::Window, true, false, std::uint64_t{1376}),
                      std::tuple(BoardKind::Plain, false, false, std::uint64_t{1260}),
                      std::tuple(BoardKind::Plain, true, false, std::uint64_t{1891}),
                      std::tuple(BoardKind::Plain, false, true, std::uint64_t{26}),
                      std::tuple(BoardKind::Window, true, true, std::uint64_t{146})),
    campaignName);

}  // namespace
}  // namespace cbus::e2e
