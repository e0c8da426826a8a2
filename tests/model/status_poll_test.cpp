// A window burst's status, polled while the FIFO fills, is kept between polls while nobody
// traces the moves, and block moves the FIFO already holds leave the controller's due bytes
// owed. Each case runs the same read twice, once with the trace recording (every
// poll computed afresh) and once quiet, and compares every poll's time and value: a kept
// status that outlives the moment it should change shows as a poll that differs.
#include <functional>
#include <string>

#include "tests/model/rig.h"

namespace cbus::test {
namespace {

struct Poll {
    std::uint64_t time;
    std::uint8_t status;
    bool operator==(const Poll&) const = default;
};

struct Outcome {
    std::vector<Poll> polls;
    std::vector<std::uint8_t> data;
    std::uint8_t interrupt = 0;
    std::uint64_t end = 0;
    std::uint64_t runsFromHeld = 0;
};

struct PollCase {
    std::string name;
    std::uint32_t bytes;
    std::uint64_t pauseNs;       // host time between polls, on top of each poll's own cost
    std::uint32_t wordsPerPoll;  // window words read after each ready poll (a partial burst)
    std::function<void(Rig&)> arrange;
    // Done once, 100 polls after the first ready one: the FIFO is filling again.
    std::function<void(Rig&)> interfere;
    // The words after a ready poll go as one block move (served in runs when quiet) rather
    // than one access each.
    bool blockMove = false;
    friend void PrintTo(const PollCase& c, std::ostream* os) { *os << c.name; }
};

Outcome run(const PollCase& c, bool traced) {
    BoardSettings s;
    s.firmwareInitialized = true;
    Rig rig(s);
    rig.machine.trace().setRecording(traced);
    rig.addDisk(0);
    if (c.arrange) {
        c.arrange(rig);
    }
    rig.init();
    rig.boardCommand(board::CmdArm);
    rig.write(board::RegBurst, board::BurstRead);
    rig.selectAndTransfer(0, Rig::read10(100, static_cast<std::uint16_t>(c.bytes / 512)), c.bytes,
                          true);
    const std::uint32_t data = rig.board->windowBase() + board::WindowDataOffset;
    Outcome out;
    bool interfered = !c.interfere;
    std::size_t firstReady = 0;
    // Bounded by simulated time, so a status that never ends shows as a failed comparison.
    const std::uint64_t limit = rig.machine.now() + 50'000'000;
    while (rig.machine.now() < limit) {
        const std::uint8_t st = rig.boardStatus();
        out.polls.push_back({rig.machine.now(), st});
        if (st & board::StatusEnded) {
            break;
        }
        if (firstReady == 0 && (st & board::StatusBurstReady)) {
            firstReady = out.polls.size();
        }
        if (!interfered && firstReady != 0 && out.polls.size() == firstReady + 100) {
            interfered = true;
            c.interfere(rig);
            continue;
        }
        if ((st & board::StatusBurstReady) && c.blockMove) {
            std::vector<std::uint8_t> words(std::size_t{c.wordsPerPoll} * 4);
            rig.machine.memory().readWords(data, words);
            out.data.insert(out.data.end(), words.begin(), words.end());
        } else if (st & board::StatusBurstReady) {
            for (std::uint32_t i = 0; i < c.wordsPerPoll; ++i) {
                const std::uint32_t w = rig.machine.memory().read32(data);
                for (int b = 0; b < 4; ++b) {
                    out.data.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
                }
            }
        }
        rig.machine.scheduler().advance(c.pauseNs);
    }
    rig.write(board::RegBurst, board::BurstIdle);
    out.interrupt = rig.waitInterrupt(100'000'000);
    out.end = rig.machine.now();
    out.runsFromHeld = rig.board->runsFromHeld();
    return out;
}

// The host stops the window path and starts it again: the burst register is written.
void rewriteBurst(Rig& rig) {
    rig.write(board::RegBurst, board::BurstIdle);
    rig.write(board::RegBurst, board::BurstRead);
}

// RST from elsewhere on the bus a little later, between two of the host's accesses.
void resetBusSoon(Rig& rig) {
    rig.machine.scheduler().schedule(1'700, [&rig] { rig.bus.reset(); });
}

class StatusPoll : public ::testing::TestWithParam<PollCase> {};

TEST_P(StatusPoll, QuietPollsSeeWhatTracedPollsSee) {
    const Outcome traced = run(GetParam(), true);
    const Outcome quiet = run(GetParam(), false);
    ASSERT_GT(traced.polls.size(), 10u);
    ASSERT_TRUE(traced.polls.back().status & board::StatusEnded);
    ASSERT_EQ(quiet.polls.size(), traced.polls.size());
    for (std::size_t i = 0; i < traced.polls.size(); ++i) {
        ASSERT_EQ(quiet.polls[i], traced.polls[i])
            << "poll " << i << " at " << traced.polls[i].time << " ns";
    }
    EXPECT_EQ(quiet.data, traced.data);
    EXPECT_EQ(quiet.interrupt, traced.interrupt);
    EXPECT_EQ(quiet.end, traced.end);
    if (GetParam().blockMove) {
        EXPECT_GT(quiet.runsFromHeld, 0u) << "no block move was served from the FIFO alone";
    }
}

// Pauses of a few nanoseconds move the polls across the byte times, so that some poll lands on
// the very nanosecond the level reaches the ready threshold, or the last byte arrives.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusPoll,
    ::testing::Values(
        PollCase{"FullBursts", 8192, 0, 512, {}, {}}, PollCase{"OddPause", 8192, 7, 512, {}, {}},
        PollCase{"PauseNearAByte", 4096, 199, 512, {}, {}},
        // One word per ready poll: the level hovers at the threshold, polls right after pops.
        PollCase{"WordAtATime", 4096, 0, 1, {}, {}},
        PollCase{"WordAtATimeOddPause", 4096, 13, 1, {}, {}},
        // The target leaves the bus mid-burst: an event ends what was kept.
        PollCase{"TargetGoesBusFree",
                 8192,
                 3,
                 512,
                 [](Rig& rig) {
                     rig.disks[0]->fail(scsi::Fault::BusFree, atByte(scsi::Phase::DataIn, 3000));
                 },
                 {}},
        // The host resets the controller while the FIFO fills: a register write ends it.
        PollCase{"ChipResetMidBurst",
                 8192,
                 0,
                 512,
                 {},
                 [](Rig& rig) {
                     rig.write(board::RegControl, board::ControlEnable | board::ControlChipReset);
                     rig.write(board::RegControl, board::ControlEnable);
                 }},
        // The host stops the window path and starts it again: the burst register is written.
        PollCase{"BurstRegisterRewritten", 4096, 0, 512, {}, rewriteBurst},
        // Block moves of part of a burst: quiet, a move the FIFO already holds leaves the bytes
        // due meanwhile owed, and the polls after it, the next move and a register write each
        // must find them as the traced run, which moved them, does.
        PollCase{"BlockMoves", 8192, 0, 64, {}, {}, true},
        PollCase{"BlockMovesOddPause", 8192, 11, 64, {}, {}, true},
        PollCase{"SmallBlockMovesNearAByte", 4096, 199, 3, {}, {}, true},
        PollCase{"BlockMovesThenBurstRewritten", 8192, 5, 64, {}, rewriteBurst, true},
        // A block move and at once a controller reset: the bytes due by the move's end were
        // owed and must reach the FIFO before the reset stops the block.
        PollCase{"BlockMoveThenChipReset",
                 8192,
                 7,
                 64,
                 {},
                 [](Rig& rig) {
                     std::vector<std::uint8_t> words(16 * 4);
                     rig.machine.memory().readWords(
                         rig.board->windowBase() + board::WindowDataOffset, words);
                     rig.write(board::RegControl, board::ControlEnable | board::ControlChipReset);
                     rig.write(board::RegControl, board::ControlEnable);
                 },
                 true},
        // RST from elsewhere on the bus, between two polls, while the polls have left the
        // controller's due bytes owed: the bytes due by the last poll still reach the FIFO.
        PollCase{"BusResetBetweenPolls", 8192, 5, 64, {}, resetBusSoon},
        PollCase{"BusResetBetweenBlockMoves", 8192, 5, 64, {}, resetBusSoon, true},
        PollCase{"BlockMovesThenTargetGoesBusFree",
                 8192,
                 3,
                 64,
                 [](Rig& rig) {
                     rig.disks[0]->fail(scsi::Fault::BusFree, atByte(scsi::Phase::DataIn, 3000));
                 },
                 {},
                 true}),
    [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace cbus::test
