// Requests that do not simply succeed: CHECK CONDITION, an absent target, disconnection, bus resets
// and a request the driver cannot finish in time.
#include <gtest/gtest.h>

#include "tests/e2e/scene.h"

namespace cbus::e2e {
namespace {

// Runs each error case once for every board kind in kModes, each on a fresh Scene with disk 0
// booted. A test sets up one request that does not simply go through: a one-time CHECK CONDITION,
// a read to target 5 where no disk was added, a bus-reset request, a data phase stalled past the
// request's time-out, or reads and writes with "/discon". Each then runs a follow-up read and
// compares it with Scene::image, so a passing test shows the disk is still served. Each ends with
// scene.expectInvariants().
constexpr std::uint8_t kDisk = 0;

// With disconnection off, the disk holds the bus for the whole request, so the outcomes checked
// below come from the injected fault rather than from a disconnect and reselection.
scsi::TargetSettings staysConnected() {
    scsi::TargetSettings ts;
    ts.disconnects = false;
    return ts;
}

class Errors : public ::testing::TestWithParam<BoardKind> {};

TEST_P(Errors, CheckConditionEndsWithErrorAndTheStatusByte) {
    Scene scene(GetParam());
    auto& disk = scene.addDisk(kDisk, staysConnected());
    scene.boot();
    // times = 1 lets the fault fire on the first read only; the second read of the same 8 blocks
    // at LBA 10 is the proof that the unit recovered.
    scsi::FaultTrigger once;
    once.times = 1;
    disk.fail(scsi::Fault::CheckCondition, once);

    std::vector<std::uint8_t> data(8 * kBlock);
    Outcome out = scene.runRequest(read10(10, 8), data);
    EXPECT_EQ(out.srbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(out.scsiStatus, scsi::status::CheckCondition);
    // A request ended by CHECK CONDITION reports no bytes moved, even though the buffer holds 8
    // blocks.
    EXPECT_EQ(out.length, 0u);

    // The unit goes on serving requests.
    out = scene.runRequest(read10(10, 8), data);
    EXPECT_EQ(out.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(data, Scene::image(kDisk, 10, 8 * kBlock));
    scene.expectInvariants();
}

TEST_P(Errors, AbsentTargetEndsWithSelectionTimeout) {
    Scene scene(GetParam());
    scene.addDisk(kDisk, staysConnected());
    scene.boot();
    // No disk was added at ID 5, so selection of it gets no answer; the later trace check makes
    // sure nothing connected as 5.
    scene.target = 5;

    std::vector<std::uint8_t> data(kBlock);
    const Outcome out = scene.runRequest(read10(0, 1), data);
    EXPECT_EQ(out.srbStatus, SRB_STATUS_SELECTION_TIMEOUT);
    // A selection time-out is reported through srbStatus, not through the request time-out flag,
    // which stays false here.
    EXPECT_FALSE(scene.lastTimedOut);
    for (const auto& e : scene.machine.trace().select("bus", "connected")) {
        EXPECT_NE(e.value(0), 5u) << "an absent target answered";
    }

    // A present target is still served afterwards.
    scene.target = kDisk;
    EXPECT_EQ(scene.runRequest(read10(0, 1), data).srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(data, Scene::image(kDisk, 0, kBlock));
    scene.expectInvariants();
}

TEST_P(Errors, BusResetRequestCompletesAndTheDiskIsServedAfter) {
    Scene scene(GetParam());
    scene.addDisk(kDisk, staysConnected());
    scene.boot();
    const std::size_t mark = scene.machine.trace().mark();

    std::vector<std::uint8_t> none;
    port::Request reset;
    // A bus reset request has no target, CDB or data; the port completes it on its own and the
    // trace must show a reset on the bus.
    reset.function = SRB_FUNCTION_RESET_BUS;
    const auto id = scene.port->submit(reset);
    ASSERT_TRUE(scene.port->run());
    EXPECT_EQ(scene.port->result(id).srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_FALSE(scene.machine.trace().since(mark, "bus", "reset").empty());

    std::vector<std::uint8_t> data(16 * kBlock);
    const Outcome out = scene.runRequest(read10(50, 16), data);
    EXPECT_EQ(out.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(data, Scene::image(kDisk, 50, 16 * kBlock));
    scene.expectInvariants();
}

TEST_P(Errors, StalledTargetTimesOutAndTheBusIsReset) {
    Scene scene(GetParam());
    auto& disk = scene.addDisk(kDisk, staysConnected());
    scene.boot();
    scsi::FaultTrigger stall;
    stall.times = 1;
    stall.phase = scsi::Phase::DataIn;
    stall.durationNs = 30'000'000'000ull;  // longer than the request's time-out
    disk.fail(scsi::Fault::Stall, stall);

    port::Request r;
    r.target = kDisk;
    r.cdb = read10(0, 1);
    r.flags = SRB_FLAGS_DATA_IN;
    r.length = kBlock;
    r.timeOutSeconds = 2;
    const std::uint64_t start = scene.machine.now();
    const auto id = scene.port->submit(r);
    ASSERT_TRUE(scene.port->run());
    const port::Result& res = scene.port->result(id);
    EXPECT_TRUE(res.completed);
    EXPECT_TRUE(res.timedOut);
    EXPECT_EQ(res.srbStatus, SRB_STATUS_PHASE_SEQUENCE_FAILURE);  // the connected request
    // Machine time is in nanoseconds: at least 2,000,000,000 ns must have passed, which is the 2 s
    // time-out.
    EXPECT_GE(scene.machine.now() - start, 2'000'000'000ull);
    EXPECT_GE(scene.machine.trace().count("port", "timeout"), 1u);
    EXPECT_GE(scene.machine.trace().count("bus", "reset"), 1u);

    // After the reset the disk answers again.
    std::vector<std::uint8_t> data(kBlock);
    EXPECT_EQ(scene.runRequest(read10(3, 1), data).srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(data, Scene::image(kDisk, 3, kBlock));
    scene.expectInvariants();
}

TEST_P(Errors, DisconnectingDiskWithDisconOption) {
    Scene scene(GetParam(), "/discon");
    // With default settings and "/discon" allowed, the disk gives up the bus during its medium
    // access and later reselects.
    auto& disk = scene.addDisk(kDisk);  // disconnects for its medium access when allowed
    scene.boot();
    const std::size_t mark = scene.machine.trace().mark();

    std::vector<std::uint8_t> data(32 * kBlock);
    Outcome out = scene.runRequest(read10(300, 32), data);
    EXPECT_EQ(out.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(out.length, 32 * kBlock);
    EXPECT_EQ(data, Scene::image(kDisk, 300, 32 * kBlock));

    std::vector<std::uint8_t> written(8 * kBlock, 0x3C);
    data = written;
    out = scene.runRequest(write10(900, 8), data);
    EXPECT_EQ(out.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(scene.stored(kDisk, 900, written.size()), written);

    // Two requests ran after the mark, so at least one reselection per request is expected.
    EXPECT_GE(scene.machine.trace().since(mark, "bus", "reselect").size(), 2u)
        << "the disk never disconnected";
    (void)disk;
    scene.expectInvariants();
}

// The test names come from modeName, one suite per board kind.
INSTANTIATE_TEST_SUITE_P(Modes, Errors, ::testing::ValuesIn(kModes),
                         [](const auto& p) { return modeName(p.param); });

}  // namespace
}  // namespace cbus::e2e
