// The driver under each value of the controller's named settings, in every mode: a bus reset
// driven by a target mid-command, then a run of reads and writes on a disconnecting disk. Every
// request comes back once with an honest status and exact data; what a value costs (resets,
// time-outs) is printed for the record.
#include <fmt/format.h>

#include "tests/e2e/scene.h"

namespace cbus::e2e {
namespace {

constexpr std::uint8_t kDisk = 0;

using BusResetCase = std::tuple<BoardKind, sbic::BusResetSeen>;

class BusResetSetting : public ::testing::TestWithParam<BusResetCase> {};

TEST_P(BusResetSetting, EveryRequestComesBackAndTheDiskIsServedAfter) {
    const auto [mode, seen] = GetParam();
    sbic::SbicSettings chip;
    chip.busReset = seen;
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
    fmt::print(
        "bus reset seen {} in {}: requests {}, failed {}, resets detected {}, time-outs {}, "
        "error-log entries {}\n",
        sbic::busResetSeenName(seen), modeName(mode), requests + 1, failed,
        scene.port->resetsDetected(), timedOut, scene.port->errorLog().size());
    // Recoveries may be logged; nothing is lost, completed twice or moved outside a request.
    EXPECT_TRUE(scene.port->errors().empty()) << scene.port->errors().front();
    EXPECT_EQ(scene.port->interruptStorms(), 0);
    EXPECT_EQ(scene.machine.trace().count("sbic", "contract"), 0u);
    EXPECT_EQ(scene.machine.trace().count("board", "contract"), 0u);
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

}  // namespace
}  // namespace cbus::e2e
