// The random-phase target: next to a checked disk, a target whose every phase, byte, message,
// bus free, reselection and bus reset comes from a seed, under concurrent requests to both.
// Whatever it does, every request comes back exactly once with an honest status, no byte moves
// to or from memory no live request owns, the disk's data is right whenever it is reported
// right, nothing hangs, and the disk is served once the target falls quiet.
// After each round the disk is read once more, and each mode's figures of time to recovery
// (tests/e2e/recovery_figures.h) are printed and held to the goals the driver meets.
//
// CBUS_HOSTILE_SEEDS sets the seeds run per mode (CBUS_HOSTILE_FIRST the first one): a wider
// run is the same test, e.g. CBUS_HOSTILE_SEEDS=7000 build/hostile_hostile_test.
// CBUS_HOSTILE_BOTH_DIRECTIONS=0 leaves requests with both direction flags out of the mix;
// CBUS_HOSTILE_TRACE=1 prints the whole trace of each failing seed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "platform/machine/random.h"
#include "platform/scsi/hostile.h"
#include "tests/e2e/chip_cases.h"
#include "tests/e2e/environment.h"
#include "tests/e2e/recovery_figures.h"
#include "tests/e2e/scene.h"

namespace cbus::e2e {
namespace {

constexpr std::uint8_t kDisk = 0;
constexpr std::uint8_t kHostile = 3;
constexpr std::uint32_t kDiskBlocks = 1024;
constexpr std::uint32_t kReadArea = 512;  // reads below, writes above
constexpr int kRounds = 2;
// Seeds per mode by default: a sanitizer build runs each one about thirty times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kDefaultSeeds = 60;
#else
constexpr std::uint64_t kDefaultSeeds = 300;
#endif

struct Sent {
    port::SimPort::RequestId id = 0;
    std::uint8_t target = 0;
    std::uint32_t length = 0;
    bool write = false;
    bool control = false;  // an abort or device reset: its success is the port driver's to give
    std::uint32_t lba = 0;
    std::vector<std::uint8_t> data;
};

// A request a class driver (or a pass-through caller) might send the odd device: any of a few
// commands, any direction flags, a buffer that may or may not fit the command.
port::Request oddRequest(Random& pick) {
    port::Request r;
    r.target = kHostile;
    const auto blocks = static_cast<std::uint16_t>(pick.below(9));
    switch (pick.below(4)) {
        case 0:
            r.cdb = read10(static_cast<std::uint32_t>(pick.below(100)), blocks);
            break;
        case 1:
            r.cdb = write10(static_cast<std::uint32_t>(pick.below(100)), blocks);
            break;
        case 2:
            r.cdb = {0x08, 0, 0, 0, static_cast<std::uint8_t>(pick.below(256)), 0};
            break;
        default:
            r.cdb.assign(pick.chance(0.5) ? 6 : 10, 0);
            for (auto& b : r.cdb) {
                b = static_cast<std::uint8_t>(pick.below(256));
            }
            r.cdb[0] = static_cast<std::uint8_t>(0xC0 | pick.below(0x40));  // vendor-specific
            break;
    }
    constexpr std::uint32_t kFlags[] = {SRB_FLAGS_DATA_IN, SRB_FLAGS_DATA_OUT,
                                        SRB_FLAGS_NO_DATA_TRANSFER,
                                        SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT};
    // Requests with both direction flags only when asked: the FIFO paths still pre-start a
    // data-out transfer for them and read an empty FIFO.
    const bool bothDirections = fromEnvironment("CBUS_HOSTILE_BOTH_DIRECTIONS", 1) != 0;
    r.flags = kFlags[pick.below(std::size(kFlags) - (bothDirections ? 0 : 1))];
    if (r.flags != SRB_FLAGS_NO_DATA_TRANSFER) {
        r.length =
            pick.chance(0.6) ? blocks * kBlock : static_cast<std::uint32_t>(pick.below(4097));
    }
    r.dataOut.assign(r.length, 0x5A);
    r.timeOutSeconds = 1;
    return r;
}

// Runs one seed; what went wrong, or nothing. `trace` receives the run's trace, `figures` the
// run's figures of time to recovery, if given.
std::optional<std::string> runSeed(BoardKind mode, std::uint64_t seed,
                                   std::vector<std::string>* trace = nullptr,
                                   const sbic::SbicSettings& chip = {},
                                   RecoveryFigures* figures = nullptr) {
    std::ostringstream why;
    Random pick(seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(mode) + 1);
    Scene scene(mode, seed % 2 == 0 ? "/discon" : "", chip);
    scene.portSettings.defaultTimeOutSeconds = 2;
    scene.portSettings.runLimitNs = 300'000'000'000ull;
    scene.portSettings.runStepLimit = 5'000'000;
    const bool printTrace = fromEnvironment("CBUS_HOSTILE_TRACE", 0) != 0;
    if (trace == nullptr && !printTrace) {
        scene.recordNothing();
    }
    scene.addDisk(kDisk, {}, kDiskBlocks);
    scsi::TargetSettings ts;
    ts.id = kHostile;
    auto hostile = std::make_unique<scsi::HostileTarget>(scene.bus, ts, pick.next());
    scene.bus.attach(*hostile);
    scene.port = std::make_unique<port::SimPort>(scene.machine, scene.portSettings);
    if (scene.port->load() != 0) {
        return "the driver found no adapter";
    }
    scene.port->scan();
    hostile->arm(true);
    RecoveryWatch watch(scene);

    std::uint32_t nextWrite = kReadArea;
    std::uint64_t hostileSuccesses = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Sent> sent;
        for (int n = 0; n < 5; ++n) {
            Sent s;
            port::Request r;
            if (n % 2 == 1) {
                r = oddRequest(pick);
                s.target = kHostile;
            } else {
                const auto blocks = static_cast<std::uint16_t>(1 + pick.below(8));
                s.target = kDisk;
                s.write = pick.chance(0.4);
                s.lba = s.write ? nextWrite : static_cast<std::uint32_t>(pick.below(kReadArea - 8));
                nextWrite += s.write ? 8 : 0;
                r.target = kDisk;
                r.cdb = s.write ? write10(s.lba, blocks) : read10(s.lba, blocks);
                r.flags = s.write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
                r.length = blocks * kBlock;
                if (s.write) {
                    r.dataOut.resize(r.length);
                    for (auto& b : r.dataOut) {
                        b = static_cast<std::uint8_t>(pick.below(256));
                    }
                    s.data = r.dataOut;
                }
            }
            s.length = r.length;
            s.id = scene.port->submit(std::move(r));
            sent.push_back(std::move(s));
        }
        if (pick.chance(0.1)) {
            port::Request control;
            control.function =
                pick.chance(0.5) ? SRB_FUNCTION_ABORT_COMMAND : SRB_FUNCTION_RESET_DEVICE;
            control.target = kHostile;
            if (control.function == SRB_FUNCTION_ABORT_COMMAND) {
                control.abortOf = sent[1].id;
            }
            Sent s;
            s.target = kHostile;
            s.control = true;
            s.id = scene.port->submit(std::move(control));
            sent.push_back(std::move(s));
        }
        if (!scene.port->run()) {
            why << "round " << round << ": the run hung; ";
            break;
        }
        for (const Sent& s : sent) {
            const port::Result& res = scene.port->result(s.id);
            watch.request(s.target, 0, res, !s.control);
            const std::uint8_t status = res.srbStatus & 0x3F;
            if (!res.completed || status == SRB_STATUS_PENDING) {
                why << "request " << s.id << " never came back; ";
                continue;
            }
            if (res.length > s.length) {
                why << "request " << s.id << " reports " << res.length << " bytes of " << s.length
                    << "; ";
            }
            if (status != SRB_STATUS_SUCCESS) {
                continue;
            }
            if (s.target == kHostile) {
                hostileSuccesses += s.control ? 0 : 1;
            } else if (s.write && scene.stored(kDisk, s.lba, s.length) != s.data) {
                why << "write " << s.id << " at " << s.lba << " reported done, disk differs; ";
            } else if (!s.write && res.data != Scene::image(kDisk, s.lba, s.length)) {
                why << "read " << s.id << " at " << s.lba << " reported done, data differs; ";
            }
        }
        watch.endEpisode();
        // The disk is served right after the round, whatever the target left behind.
        watch.healthyRead(kDisk);
    }
    if (figures != nullptr) {
        *figures = watch.figures();
    }
    // Once the target falls quiet the disk is served again: at the latest on the second try,
    // as a connection the target still holds ends only with the port driver's time-out. A try
    // the disk answers with CHECK CONDITION (its UNIT ATTENTION for a reset the target caused)
    // does not count: a host sends the command again, as it does after every reset.
    hostile->arm(false);
    if (why.str().empty()) {
        bool served = false;
        for (int attempt = 0, counted = 0; counted < 2 && attempt < 4 && !served; ++attempt) {
            const port::SimPort::RequestId id =
                scene.submit(read10(7, 4), 4 * kBlock, SRB_FLAGS_DATA_IN, kDisk);
            const bool ran = scene.port->run();
            const port::Result& res = scene.port->result(id);
            served = ran && res.srbStatus == SRB_STATUS_SUCCESS &&
                     res.data == Scene::image(kDisk, 7, 4 * kBlock);
            if (!(ran && res.srbStatus == SRB_STATUS_ERROR &&
                  res.scsiStatus == scsi::status::CheckCondition)) {
                ++counted;
            }
        }
        if (!served) {
            why << "the disk is not served once the target is quiet; ";
        }
    }
    // The driver may complete on the COMMAND COMPLETE byte before it lets ACK go, so the target
    // counts that ending only later: the count is compared once everything has run.
    if (hostileSuccesses > hostile->goodEndings()) {
        why << hostileSuccesses << " successes from the random target, which ended "
            << hostile->goodEndings() << " commands well; ";
    }
    for (const auto& e : scene.port->errors()) {
        why << "port: " << e << "; ";
    }
    for (const char* source : {"sbic", "board"}) {
        if (const auto breaches = scene.breaches(source); !breaches.empty()) {
            why << breaches.size() << " " << source
                << " contract events: " << breaches.back().format() << "; ";
        }
    }
    if (trace != nullptr) {
        for (const auto& e : scene.machine.trace().events()) {
            trace->push_back(e.format());
        }
    }
    if (why.str().empty()) {
        return std::nullopt;
    }
    if (printTrace) {
        for (const auto& e : scene.machine.trace().events()) {
            std::fprintf(stderr, "%s\n", e.format().c_str());
        }
    }
    return why.str();
}

// Runs `count` seeds from the first one the environment names; the failures, listed. The
// figures of time to recovery are summed over the seeds, printed and held to the goals the
// driver meets.
void expectEverySeedClean(BoardKind mode, std::uint64_t count, const sbic::SbicSettings& chip,
                          const std::string& what) {
    const std::uint64_t first = fromEnvironment("CBUS_HOSTILE_FIRST", 1);
    std::vector<std::string> failures;
    RecoveryFigures total;
    for (std::uint64_t seed = first; seed < first + count; ++seed) {
        RecoveryFigures figures;
        if (auto why = runSeed(mode, seed, nullptr, chip, &figures)) {
            failures.push_back("seed " + std::to_string(seed) + ": " + *why);
        }
        total.add(figures, "seed " + std::to_string(seed));
    }
    const std::string name = std::string(modeName(mode)) + what;
    fmt::print("{}\n", total.report(name));
    expectRecoveryGoals(total, name);
    std::string listed;
    for (std::size_t i = 0; i < failures.size() && i < 40; ++i) {
        listed += "\n  " + failures[i];
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << count << " seeds failed in "
                                  << modeName(mode) << " mode" << what << ":" << listed;
}

class RandomPhaseTarget : public ::testing::TestWithParam<BoardKind> {};

TEST_P(RandomPhaseTarget, EveryRequestBackHonestlyNoStrayByteNoMiscompareNoHang) {
    expectEverySeedClean(GetParam(), fromEnvironment("CBUS_HOSTILE_SEEDS", kDefaultSeeds), {}, "");
}

// Every value of the open settings, and the ways a bus reset from the bus may be shown besides
// the default: the random target resets the bus at any step, over an unread interrupt too.
std::vector<ChipCase> hostileCases() {
    std::vector<ChipCase> cases = openSettingCases();
    for (auto v : {sbic::BusResetSeen::DisconnectOnly, sbic::BusResetSeen::LikeHardwareReset}) {
        sbic::SbicSettings chip;
        chip.busReset = v;
        cases.push_back({std::string("BusReset") + sbic::busResetSeenName(v), chip});
    }
    return cases;
}

// The same under each value of the controller's open settings (a fifth of the seeds each): the
// random target's odd statuses, linked endings, reselections and bus resets meet every choice.
class RandomPhaseTargetOpenSetting
    : public ::testing::TestWithParam<std::tuple<BoardKind, ChipCase>> {};

TEST_P(RandomPhaseTargetOpenSetting, EveryRequestBackHonestlyNoStrayByteNoMiscompareNoHang) {
    const auto& [mode, c] = GetParam();
    expectEverySeedClean(mode, fromEnvironment("CBUS_HOSTILE_SEEDS", kDefaultSeeds) / 5, c.chip,
                         " under " + c.name);
}

INSTANTIATE_TEST_SUITE_P(Values, RandomPhaseTargetOpenSetting,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(hostileCases())),
                         [](const auto& p) {
                             return std::string(modeName(std::get<0>(p.param))) +
                                    std::get<1>(p.param).name;
                         });

// The target draws from its own seed: the same seed plays the same run, event for event.
TEST_P(RandomPhaseTarget, SameSeedSameRun) {
    std::vector<std::string> first;
    std::vector<std::string> second;
    (void)runSeed(GetParam(), 150, &first);
    (void)runSeed(GetParam(), 150, &second);
    ASSERT_GT(first.size(), 1000u);
    EXPECT_TRUE(first == second);
}

INSTANTIATE_TEST_SUITE_P(Modes, RandomPhaseTarget, ::testing::ValuesIn(kModes),
                         [](const auto& p) { return std::string(modeName(p.param)); });

}  // namespace
}  // namespace cbus::e2e
