// A misbehaving target costs milliseconds and only itself. A target that drops off the bus, says
// more after COMMAND COMPLETE, or reselects without IDENTIFY has its request completed at once
// with an honest status: no wait for the port driver's time-out, no bus reset that fails the
// requests of healthy devices, and a command the target completed is reported as completed.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/chip_cases.h"
#include "tests/e2e/scene.h"

namespace cbus::e2e {
namespace {

constexpr std::uint8_t kBad = 0;
constexpr std::uint8_t kHealthy = 1;
// What a misbehaving target may cost its own request, in simulated time.
constexpr std::uint64_t kPromptNs = 250'000'000;

struct RecoveryCase {
    const char* name;
    scsi::Fault fault;
    scsi::Phase phase;
    std::uint32_t byte;
    std::vector<std::uint8_t> message;
    bool write;
    bool reselects;  // the target disconnects first, so that the fault meets its reselection
    std::uint8_t srbStatus;
};

const RecoveryCase kCases[] = {
    {"BusFreeInDataIn",
     scsi::Fault::BusFree,
     scsi::Phase::DataIn,
     700,
     {},
     false,
     false,
     SRB_STATUS_UNEXPECTED_BUS_FREE},
    {"BusFreeInDataOut",
     scsi::Fault::BusFree,
     scsi::Phase::DataOut,
     700,
     {},
     true,
     false,
     SRB_STATUS_UNEXPECTED_BUS_FREE},
    {"BusFreeInStatus",
     scsi::Fault::BusFree,
     scsi::Phase::Status,
     0,
     {},
     false,
     false,
     SRB_STATUS_UNEXPECTED_BUS_FREE},
    {"BusFreeBeforeCommandComplete",
     scsi::Fault::BusFree,
     scsi::Phase::MessageIn,
     0,
     {},
     false,
     false,
     SRB_STATUS_UNEXPECTED_BUS_FREE},
    {"BusFreeAfterReselection",
     scsi::Fault::BusFree,
     scsi::Phase::DataIn,
     700,
     {},
     false,
     true,
     SRB_STATUS_UNEXPECTED_BUS_FREE},
    {"NoOperationAfterCommandComplete",
     scsi::Fault::SurplusMessageBytes,
     scsi::Phase::DataIn,
     0,
     {0x08},
     false,
     false,
     SRB_STATUS_SUCCESS},
    {"TwoBytesAfterCommandComplete",
     scsi::Fault::SurplusMessageBytes,
     scsi::Phase::DataIn,
     0,
     {0x00, 0x00},
     true,
     false,
     SRB_STATUS_SUCCESS},
    {"ReselectsStraightIntoData",
     scsi::Fault::ReselectWithoutIdentify,
     scsi::Phase::DataIn,
     0,
     {},
     false,
     true,
     SRB_STATUS_BUS_RESET},
    {"ReselectsWithSaveDataPointer",
     scsi::Fault::ReselectWithoutIdentify,
     scsi::Phase::DataIn,
     0,
     {0x02},
     false,
     true,
     SRB_STATUS_BUS_RESET},
};

void PrintTo(const RecoveryCase& c, std::ostream* os) {
    *os << c.name;
}

// The bad disk and the healthy one both take 3 ms per command, so that each request is out
// while the other's target misbehaves.
scsi::TargetSettings slow() {
    scsi::TargetSettings ts;
    ts.commandOverheadNs = 3'000'000;
    return ts;
}

class Recovery : public ::testing::TestWithParam<std::tuple<BoardKind, RecoveryCase, ChipCase>> {};

TEST_P(Recovery, OnlyTheMisbehavingRequestFailsAndPromptly) {
    const auto& [mode, c, chip] = GetParam();
    Scene scene(mode, "/discon", chip.chip);
    scsi::Disk& bad = scene.addDisk(kBad, slow());
    scene.addDisk(kHealthy, slow());
    scene.boot();
    scsi::FaultTrigger t;
    t.times = 1;
    t.phase = c.phase;
    t.byte = c.byte;
    t.message = c.message;
    bad.fail(c.fault, t);
    if (c.reselects) {
        scsi::FaultTrigger d;
        d.times = 1;
        bad.fail(scsi::Fault::DisconnectAfterCommand, d);
    }
    const auto before = scene.port->errorLog().size();

    const auto healthy = scene.submit(read10(10, 8), 8 * kBlock, SRB_FLAGS_DATA_IN, kHealthy);
    constexpr std::uint32_t kLba = 600;
    port::Request r;
    r.target = kBad;
    r.cdb = c.write ? write10(kLba, 8) : read10(kLba, 8);
    r.length = 8 * kBlock;
    r.flags = c.write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    r.dataOut.assign(r.length, 0x77);
    const std::vector<std::uint8_t> written = r.dataOut;
    const std::uint64_t start = scene.machine.now();
    const auto id = scene.port->submit(std::move(r));
    ASSERT_TRUE(scene.port->run());

    const port::Result& res = scene.port->result(id);
    EXPECT_EQ(res.srbStatus, c.srbStatus);
    EXPECT_FALSE(res.timedOut);
    EXPECT_LE(scene.machine.now() - start, kPromptNs) << "the run took longer than a misbehaving "
                                                         "target may cost";
    EXPECT_EQ(scene.port->resetsDetected(), 0) << "the bus was reset for one target's fault";
    if (c.srbStatus == SRB_STATUS_SUCCESS) {
        EXPECT_EQ(res.scsiStatus, scsi::status::Good);
        EXPECT_EQ(res.length, 8 * kBlock);
        if (c.write) {
            EXPECT_EQ(scene.stored(kBad, kLba, 8 * kBlock), written);
        } else {
            EXPECT_EQ(res.data, Scene::image(kBad, kLba, 8 * kBlock));
        }
    } else {
        EXPECT_EQ(res.scsiStatus, scsi::status::Good) << "a status taken before the drop stands";
        EXPECT_LE(res.length, 8 * kBlock);
    }
    const port::Result& other = scene.port->result(healthy);
    EXPECT_EQ(other.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(other.data, Scene::image(kHealthy, 10, 8 * kBlock));
    if (c.srbStatus == SRB_STATUS_SUCCESS) {
        EXPECT_EQ(scene.port->errorLog().size(), before) << "a completed command logged an error";
    }

    // Both disks serve the next request, the misbehaving one included; what it holds is what
    // requests gave it.
    bad.clearFaults();
    std::vector<std::uint8_t> data(8 * kBlock);
    scene.target = kBad;
    EXPECT_EQ(scene.runRequest(read10(kLba, 8), data).srbStatus, SRB_STATUS_SUCCESS);
    if (!c.write) {
        EXPECT_EQ(data, Scene::image(kBad, kLba, 8 * kBlock));
    } else if (c.srbStatus == SRB_STATUS_SUCCESS) {
        EXPECT_EQ(data, written);
    }
    scene.target = kHealthy;
    EXPECT_EQ(scene.runRequest(read10(20, 8), data).srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(data, Scene::image(kHealthy, 20, 8 * kBlock));
}

// The defaults, and every value of the settings a reselection or an ending meets.
std::vector<ChipCase> recoveryChips() {
    std::vector<ChipCase> cases{{"Default", {}}};
    sbic::SbicSettings bit7;
    bit7.reselectionIdentify = sbic::ReselectionIdentify::Bit7Only;
    cases.push_back({"IdentifyBit7Only", bit7});
    sbic::SbicSettings held;
    held.pendingEvents = sbic::PendingEvents::BusHeld;
    cases.push_back({"PendingBusHeld", held});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, Recovery,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(kCases),
                                            ::testing::ValuesIn(recoveryChips())),
                         [](const auto& p) {
                             return std::string(modeName(std::get<0>(p.param))) +
                                    std::get<1>(p.param).name + std::get<2>(p.param).name;
                         });

}  // namespace
}  // namespace cbus::e2e
