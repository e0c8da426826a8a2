// The board's own registers, firmware data and interrupt gating.
#include "tests/model/rig.h"

namespace cbus::test {
namespace {

TEST(Board, EchoReadsTheComplementAndConfigurationHoldsTheSwitches) {
    BoardSettings s;
    s.interruptIndex = 5;
    s.ownId = 6;
    s.dmaChannel = 2;
    Rig rig(s);
    rig.write(board::RegEcho, 0x55);
    // Echo returns the complement of the last value written: 0x55 reads back as 0xAA.
    EXPECT_EQ(rig.read(board::RegEcho), 0xAA);
    // CONFIG packs the interrupt index above bit 3 and the own ID in the low three bits: (5 << 3)
    // | 6 is 0x2E.
    EXPECT_EQ(rig.read(board::RegConfig), (5 << 3) | 6);
    EXPECT_EQ(rig.boardStatus() & board::StatusDmaMask, 2);
    EXPECT_EQ(rig.board->interruptLevel(), 12);
    // A board register offset that is not defined reads as all ones rather than failing.
    EXPECT_EQ(rig.read(0x38), 0xFF);  // undefined board register
}

TEST(Board, FirmwareDataLocatesTheBoard) {
    BoardSettings s;
    s.firmwareBlock = 0xCA;
    Rig rig(s);
    const std::uint8_t block = rig.machine.memory().read8(0x4BC);
    EXPECT_EQ(block, 0xCA);
    // The firmware byte at 0x4BC names a 4 KiB block. 0xCA * 4096 + 0x1800 is 0xCB800, and the
    // word there holds the I/O base.
    EXPECT_EQ(rig.machine.memory().read16(block * 4096u + 0x1800), kBase);
}

TEST(Board, FirmwareInitializedBoardHasItsTablesLoaded) {
    for (BoardKind kind : {BoardKind::Plain, BoardKind::Fifo, BoardKind::Window}) {
        BoardSettings s;
        s.kind = kind;
        s.firmwareInitialized = true;
        Rig rig(s);
        EXPECT_TRUE(rig.read(board::RegControl) & board::ControlFirmware);
        EXPECT_EQ(rig.read(board::RegIdMap + 5), 5);
        EXPECT_EQ(rig.read(board::RegTargetSync + 3), 0x20);
        const std::uint8_t fs = rig.read(board::RegFifoStatus);
        // Each kind has its own FIFO status value after firmware set-up; a Plain board reads all
        // ones here.
        EXPECT_EQ(fs, kind == BoardKind::Plain ? 0xFF : kind == BoardKind::Window ? 0x18 : 0x04);
    }
}

TEST(Board, WindowWordAt4098HoldsTheIoBaseOnlyOnAWindowBoard) {
    for (BoardKind kind : {BoardKind::Fifo, BoardKind::Window}) {
        BoardSettings s;
        s.kind = kind;
        s.windowSelect = 3;
        Rig rig(s);
        // Both kinds derive the same window base from select 3. Only the Window board decodes the
        // word at offset 4098; the Fifo board's read floats to 0xFFFF.
        EXPECT_EQ(rig.board->windowBase(), 0xD6000u);
        EXPECT_EQ(rig.read(board::RegWindowSelect), 3);
        const std::uint16_t w = rig.machine.memory().read16(0xD6000 + 4098);
        EXPECT_EQ(w, kind == BoardKind::Window ? kBase : 0xFFFF);
    }
}

TEST(Board, ChipResetBitHoldsTheChipAndItsReleaseRaisesResetStatus) {
    Rig rig;
    rig.write(board::RegControl, board::ControlEnable | board::ControlChipReset);
    // While the chip-reset bit is set, the auxiliary status reads zero.
    EXPECT_EQ(rig.aux(), 0x00);
    rig.write(board::RegControl, board::ControlEnable);
    // The stall gives the released chip time to finish its reset and latch the interrupt.
    rig.machine.stall(30'000);
    EXPECT_TRUE(rig.machine.interrupts().asserted(9));
    EXPECT_EQ(rig.read(r::ScsiStatus), 0x00);
    EXPECT_FALSE(rig.machine.interrupts().asserted(9));
}

TEST(Board, InterruptIsGatedByTheEnableBit) {
    Rig rig;
    rig.write(board::RegControl, 0);
    rig.write(r::OwnId, 7);
    rig.write(r::Command, sbic::cmd::Reset);
    rig.machine.stall(1'000'000);
    EXPECT_TRUE(rig.aux() & sbic::aux::Int);
    EXPECT_FALSE(rig.machine.interrupts().asserted(9));
    rig.write(board::RegControl, board::ControlEnable);
    // No stall is needed: setting the enable bit raises the line at once for the interrupt already
    // waiting.
    EXPECT_TRUE(rig.machine.interrupts().asserted(9));
}

// A reset driven by another device while an interrupt waits unread: the chip clears INT, and
// the line with it, until its own reset interrupt; the line never stays up with INT clear. So
// whether the chip shows the reset like its Reset command or like its MR pin.
struct LineCase {
    const char* name;
    sbic::BusResetSeen seen;
    // The status expected once the bus reset has been handled, which depends on the setting under
    // test.
    std::uint8_t status;  // the reset's own interrupt
};

class BusResetLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(BusResetLine, BusResetFromAnotherDeviceDropsTheLineWithTheUnreadInterrupt) {
    BoardSettings s;
    s.chip.busReset = GetParam().seen;
    Rig rig(s);
    rig.init();
    rig.write(board::RegControl, board::ControlEnable);
    rig.write(r::DestinationId, 5);  // nobody there: the selection times out
    rig.write(r::Command, sbic::cmd::SelectAtn);
    // Stepping one scheduled event at a time stops exactly when INT latches, so the time-out
    // interrupt stays unread.
    while (!(rig.aux() & sbic::aux::Int)) {
        rig.machine.scheduler().advanceTo(rig.machine.scheduler().nextTime());
    }
    ASSERT_TRUE(rig.machine.interrupts().asserted(9));
    rig.bus.reset();
    EXPECT_EQ(rig.aux() & sbic::aux::Int, 0);
    EXPECT_FALSE(rig.machine.interrupts().asserted(9));
    // The reset's own interrupt comes after the unread one was dropped.
    EXPECT_EQ(rig.waitInterrupt(), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Values, BusResetLine,
    ::testing::Values(
        LineCase{"LikeResetCommand", sbic::BusResetSeen::LikeResetCommand, st::ResetAdvanced},
        LineCase{"LikeHardwareReset", sbic::BusResetSeen::LikeHardwareReset, st::Reset}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Board, PlainBoardRegister37ReadsAllOnesWhateverIsWritten) {
    BoardSettings s;
    s.kind = BoardKind::Plain;
    Rig rig(s);
    rig.write(board::RegFifoStatus, 0x24);
    EXPECT_EQ(rig.read(board::RegFifoStatus), 0xFF);
    rig.boardCommand(0x77);
    // The command byte written to a Plain board is logged as exactly one board contract breach.
    EXPECT_EQ(rig.machine.trace().count("board", "contract"), 1u);
}

}  // namespace
}  // namespace cbus::test
