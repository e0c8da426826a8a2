// A disk that agreed synchronous transfer loses the agreement: by a power cycle that the next
// command meets (announced by UNIT ATTENTION, POWER ON OR RESET), the disk staying connected or
// allowed to disconnect, or in the middle of a request, after its command while the disk stays
// connected, or in the middle of its data while the disk is off the bus. Whatever the caller does
// next (REQUEST SENSE first, as a class driver does, or the command again), every request comes
// back once with an honest status, the disk is served again at its synchronous setting, and no
// bus reset is needed for it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <tuple>

#include "tests/e2e/scene.h"

namespace cbus::e2e {
namespace {

constexpr std::uint8_t kDisk = 0;
constexpr std::uint8_t kSenseLength = 18;
constexpr std::uint8_t kAscPowerOnReset = 0x29;
constexpr std::uint32_t kBlocks = 8;

enum class When {
    BetweenRequests,   // the next command meets the power cycle
    AfterCommand,      // the agreement is lost as the data phase begins, the disk connected
    WhileDisconnected  // lost while the disk is off the bus in the middle of the data
};

struct PowerCase {
    const char* name;
    When when;
    bool write;
    bool senseFirst;   // the caller asks REQUEST SENSE after the CHECK CONDITION
    bool disconnects;  // "/discon", and the disk disconnects for its work
};

const PowerCase kCases[] = {
    {"ReadMeetsItSenseFirst", When::BetweenRequests, false, true, false},
    {"ReadMeetsItRetried", When::BetweenRequests, false, false, false},
    {"WriteMeetsItSenseFirst", When::BetweenRequests, true, true, false},
    {"WriteMeetsItRetried", When::BetweenRequests, true, false, false},
    {"DisconnectingReadMeetsItSenseFirst", When::BetweenRequests, false, true, true},
    {"DisconnectingWriteMeetsItRetried", When::BetweenRequests, true, false, true},
    {"ReadLosesItAfterCommandSenseFirst", When::AfterCommand, false, true, false},
    {"ReadLosesItAfterCommandRetried", When::AfterCommand, false, false, false},
    {"ReadLosesItWhileDisconnectedSenseFirst", When::WhileDisconnected, false, true, true},
    {"ReadLosesItWhileDisconnectedRetried", When::WhileDisconnected, false, false, true},
    {"WriteLosesItAfterCommandSenseFirst", When::AfterCommand, true, true, false},
    {"WriteLosesItAfterCommandRetried", When::AfterCommand, true, false, false},
    {"WriteLosesItWhileDisconnectedSenseFirst", When::WhileDisconnected, true, true, true},
    {"WriteLosesItWhileDisconnectedRetried", When::WhileDisconnected, true, false, true},
};

scsi::FaultTrigger once() {
    scsi::FaultTrigger t;
    t.times = 1;
    return t;
}

// Runs `action` the first time `ready` holds, looked at every microsecond of simulated time.
void whenReady(Machine& machine, std::function<bool()> ready, std::function<void()> action) {
    auto probe = std::make_shared<std::function<void()>>();
    *probe = [&machine, ready = std::move(ready), action = std::move(action), probe]() {
        if (ready()) {
            action();
            *probe = nullptr;  // ends the cycle the capture makes
            return;
        }
        machine.scheduler().schedule(1'000, [probe] {
            if (*probe) {
                (*probe)();
            }
        });
    };
    (*probe)();
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>(i * 13 + seed);
    }
    return v;
}

class PowerCycle : public ::testing::TestWithParam<std::tuple<BoardKind, PowerCase>> {};

TEST_P(PowerCycle, DiskIsServedAgainWithoutABusReset) {
    const auto [mode, c] = GetParam();
    Scene scene(mode, c.disconnects ? "/discon" : "");
    scsi::TargetSettings ts;
    ts.disconnects = c.disconnects;
    auto& disk = scene.addDisk(kDisk, ts);
    scene.boot();
    scene.target = kDisk;

    // The first command negotiates; outside FIFO-port mode the disk agrees synchronous.
    std::vector<std::uint8_t> data(kBlocks * kBlock);
    ASSERT_EQ(scene.runRequest(read10(0, kBlocks), data).srbStatus, SRB_STATUS_SUCCESS);
    const bool synchronous = disk.agreement().offset != 0;
    EXPECT_EQ(synchronous, mode != BoardKind::Fifo);
    const scsi::SyncAgreement agreed = disk.agreement();

    const int resetsBefore = scene.port->resetsDetected();
    const std::size_t busResetsBefore = scene.machine.trace().count("bus", "reset");
    const std::size_t mark = scene.machine.trace().mark();

    auto loseAgreement = [&disk] { disk.setAgreement({}); };
    const std::uint32_t dataPhase = c.write ? kPhaseDataOut : kPhaseDataIn;
    auto dataPhaseBegun = [&scene, mark, dataPhase] {
        for (const auto& e : scene.machine.trace().since(mark, "bus", "phase")) {
            if (e.value(0) == dataPhase) {
                return true;
            }
        }
        return false;
    };
    switch (c.when) {
        case When::BetweenRequests:
            disk.fail(scsi::Fault::LoseAgreement, once());
            break;
        case When::AfterCommand:
            whenReady(scene.machine, dataPhaseBegun, loseAgreement);
            break;
        case When::WhileDisconnected: {
            scsi::FaultTrigger away = once();
            away.byte = 3 * kBlock;
            disk.fail(scsi::Fault::DisconnectMidData, away);
            whenReady(
                scene.machine, [&] { return dataPhaseBegun() && !disk.connected(); },
                loseAgreement);
            break;
        }
    }

    const std::uint32_t lba = c.write ? 1000 : 40;
    const std::vector<std::uint8_t> written = pattern(kBlocks * kBlock, 5);
    data = c.write ? written : std::vector<std::uint8_t>(kBlocks * kBlock);
    const auto cdb = c.write ? write10(lba, kBlocks) : read10(lba, kBlocks);
    const Outcome hit = scene.runOnce(cdb, data);
    EXPECT_FALSE(scene.lastTimedOut);
    if (hit.srbStatus == SRB_STATUS_SUCCESS) {
        // Only where no agreement was lost (FIFO-port mode moves data asynchronously anyway)
        // may the request that met the power cycle succeed, and then with the right bytes.
        EXPECT_TRUE(c.when != When::BetweenRequests && !synchronous);
        if (!c.write) {
            EXPECT_EQ(data, Scene::image(kDisk, lba, data.size()));
        }
    } else {
        EXPECT_EQ(hit.srbStatus, SRB_STATUS_ERROR) << int{hit.srbStatus};
        EXPECT_EQ(hit.scsiStatus, scsi::status::CheckCondition);
    }

    if (c.senseFirst) {
        std::vector<std::uint8_t> sense(kSenseLength);
        const Outcome s = scene.runOnce({scsi::op::RequestSense, 0, 0, 0, kSenseLength, 0}, sense,
                                        SRB_FLAGS_DATA_IN);
        EXPECT_EQ(s.srbStatus, SRB_STATUS_SUCCESS) << "REQUEST SENSE failed on the bus";
        if (c.when == When::BetweenRequests) {
            EXPECT_EQ(sense[2] & 0x0F, scsi::sense::UnitAttention);
            EXPECT_EQ(sense[12], kAscPowerOnReset);
        }
    }

    // The command again (after UNIT ATTENTION's REQUEST SENSE where one is met), then more.
    data = c.write ? written : std::vector<std::uint8_t>(kBlocks * kBlock);
    const Outcome again = scene.runRequest(cdb, data);
    EXPECT_EQ(again.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(again.length, kBlocks * kBlock);
    if (c.write) {
        EXPECT_EQ(scene.stored(kDisk, lba, written.size()), written);
    } else {
        EXPECT_EQ(data, Scene::image(kDisk, lba, data.size()));
    }
    data.assign(32 * kBlock, 0);
    EXPECT_EQ(scene.runRequest(read10(200, 32), data).srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(data, Scene::image(kDisk, 200, data.size()));

    EXPECT_EQ(disk.agreement(), agreed) << "the disk is not served at its synchronous setting";
    EXPECT_EQ(scene.sdtrExchanges(mark, kDisk), synchronous ? 1u : 0u)
        << "one negotiation brings the agreement back";
    EXPECT_EQ(scene.port->resetsDetected(), resetsBefore);
    EXPECT_EQ(scene.machine.trace().count("bus", "reset"), busResetsBefore);
    EXPECT_TRUE(scene.port->errors().empty()) << scene.port->errors().front();
    EXPECT_EQ(scene.machine.trace().count("sbic", "contract"), 0u);
    EXPECT_EQ(scene.machine.trace().count("board", "contract"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerCycle,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(kCases)),
                         ModeAndCaseName());

}  // namespace
}  // namespace cbus::e2e
