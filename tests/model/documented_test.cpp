// Behaviours the controller and the board take from their documents, each driven through the
// ports with no driver: the synchronous agreement on every host path, the connected target's
// board value, the FIFO's offset limit, Abort while waiting for a reselection, the states
// Translate Address is allowed in, the board's path select and register writes while BSY.
#include "tests/model/rig.h"

namespace cbus::test {
namespace {

constexpr std::uint32_t kBuffer = 0x20000;

BoardSettings boardOf(BoardKind kind, sbic::Variant variant = sbic::Variant::WD33C93B) {
    BoardSettings s;
    s.kind = kind;
    s.firmwareInitialized = kind != BoardKind::Plain;
    s.chip.variant = variant;
    return s;
}

constexpr std::uint8_t kPolled = sbic::control::Edi | sbic::control::Idi | sbic::control::Hsp;

std::size_t boardContracts(Rig& rig) {
    return rig.machine.trace().count("board", "contract");
}

// ---------------------------------------------------------------- agreement on the DATA path

struct PioCase {
    const char* name;
    std::uint8_t sync;  // chip SYNCHRONOUS TRANSFER
    bool clean;
};

class PioAgreement : public ::testing::TestWithParam<PioCase> {};

// The DATA register path goes through the same FIFO and bus timing as DMA: a chip left
// asynchronous against a disk that agreed offset 8 / 200 ns sees bad parity on the first byte.
TEST_P(PioAgreement, DataRegisterTransferMeetsTheTargetsAgreement) {
    Rig rig(boardOf(BoardKind::Plain));
    auto& disk = rig.addDisk(0);
    disk.setAgreement({8, 50});
    rig.init(sbic::ownid::Eaf | sbic::ownid::Fs4, kPolled);
    rig.write(r::Sync, GetParam().sync);
    rig.selectAndTransfer(0, Rig::read10(0, 1), 0, true);  // count 0: stops at the data phase
    ASSERT_EQ(rig.waitInterrupt(), st::UnexpectedPhase | 1);
    const auto in = rig.transferInfoIn(512);
    if (GetParam().clean) {
        EXPECT_EQ(in, Rig::expected(disk, 0, 512));
        EXPECT_EQ(rig.waitInterrupt(), st::TransferDone | 3);
    } else {
        EXPECT_TRUE(in.empty());
        EXPECT_EQ(rig.waitInterrupt(), st::ParityError);
        EXPECT_EQ(rig.machine.trace().count("bus", "sync-mismatch"), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, PioAgreement,
                         ::testing::Values(PioCase{"Agreed", 0x28, true},
                                           PioCase{"Asynchronous", 0x20, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- window board's sync value

// After target 0 reselects while DESTINATION ID names target 1, the board's synchronous value
// for target 0 is the one on the bus.
TEST(BoardSync, ReselectingTargetsValueIsUsedWhateverDestinationIdSays) {
    Rig rig(boardOf(BoardKind::Window));
    auto& disk = rig.addDisk(0);
    rig.addDisk(1);
    disk.setAgreement({8, 50});
    disk.fail(scsi::Fault::DisconnectAfterCommand, once());
    rig.init();
    rig.write(board::RegTargetSync + 0, 0x28);
    rig.write(board::RegTargetSync + 1, 0x20);
    rig.selectAndTransfer(0, Rig::read10(0, 1), 512, true);
    ASSERT_EQ(rig.waitInterrupt(), st::SaveDataPointer);
    rig.write(r::Command, sbic::cmd::SelectAtnTransfer);  // resume at 0x41
    ASSERT_EQ(rig.waitInterrupt(), st::Disconnected);
    rig.write(r::DestinationId, 1);  // the host moves on to another target
    ASSERT_EQ(rig.waitInterrupt(), st::ReselectedAdvanced);
    EXPECT_EQ(rig.read(r::Data), 0x80);
    rig.write(r::Command, sbic::cmd::NegateAck);
    ASSERT_EQ(rig.waitInterrupt(), st::Request | 1);
    rig.write(board::RegFifoStatus, 0x24);
    rig.boardCommand(board::CmdArm);
    rig.writeCount(512);
    rig.write(r::Command, sbic::cmd::TransferInfo);
    EXPECT_EQ(rig.waitInterrupt(), st::TransferDone | 3);
    std::vector<std::uint8_t> got(512);
    rig.machine.io().readString(kBase + 6, got);
    EXPECT_EQ(got, Rig::expected(disk, 0, 512));
    EXPECT_EQ(rig.machine.trace().count("bus", "sync-mismatch"), 0u);
}

// ---------------------------------------------------------------- offset limit

struct OffsetCase {
    const char* name;
    sbic::Variant variant;
    std::uint8_t offset;  // agreed by the target and loaded into SYNC
    bool defined;
};

class OffsetLimit : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(OffsetLimit, OffsetBeyondTheFifoFailsTheTransferAndIsAContractBreach) {
    const OffsetCase& c = GetParam();
    Rig rig(boardOf(BoardKind::Plain, c.variant));
    auto& disk = rig.addDisk(0);
    disk.setAgreement({c.offset, 50});
    rig.init();
    rig.write(r::Sync, static_cast<std::uint8_t>(0x20 | c.offset));
    rig.machine.dma().program(3, kBuffer, 512, DmaDirection::FromDevice);
    rig.selectAndTransfer(0, Rig::read10(0, 1), 512, true);
    rig.boardCommand(board::CmdConnectDma);
    EXPECT_EQ(rig.waitInterrupt(), c.defined ? st::SelectTransferDone : st::ParityError);
    EXPECT_EQ(rig.contracts(), c.defined ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, OffsetLimit,
    ::testing::Values(OffsetCase{"OriginalFive", sbic::Variant::WD33C93, 5, true},
                      OffsetCase{"OriginalSix", sbic::Variant::WD33C93, 6, false},
                      OffsetCase{"ATwelve", sbic::Variant::WD33C93A, 12, true},
                      OffsetCase{"BTwelve", sbic::Variant::WD33C93B, 12, true},
                      OffsetCase{"BThirteen", sbic::Variant::WD33C93B, 13, false}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- Abort, Translate Address

// Disconnected inside Select-and-Transfer (IDI clear), the chip has no bus phase to report: an
// Abort ends the wait as a stopped selection does.
TEST(Commands, AbortWhileWaitingForReselectionReportsSelectionAborted) {
    Rig rig;
    auto& disk = rig.addDisk(3);
    disk.fail(scsi::Fault::DisconnectNoSdp, once());
    rig.init(sbic::ownid::Eaf | sbic::ownid::Fs4,
             sbic::control::Edi | sbic::control::Hsp | sbic::control::DmaBurst);
    rig.selectAndTransfer(3, Rig::read10(0, 1), 512, true);
    const std::uint64_t end = rig.machine.now() + 100'000'000;
    while (rig.machine.now() < end && rig.read(r::CommandPhase) != 0x43) {
    }
    ASSERT_EQ(rig.read(r::CommandPhase), 0x43);
    ASSERT_TRUE(rig.bus.free());
    rig.write(r::Command, sbic::cmd::Abort);
    EXPECT_EQ(rig.waitInterrupt(), st::SelectAborted);
    EXPECT_EQ(rig.aux() & sbic::aux::Bsy, 0);
}

TEST(Commands, TranslateAddressWhileConnectedAsInitiatorIsInvalid) {
    Rig rig;
    rig.addDisk(0);
    rig.init();
    rig.write(r::DestinationId, 0);
    rig.write(r::Command, sbic::cmd::SelectAtn);
    ASSERT_EQ(rig.waitInterrupt(), st::SelectDone);
    ASSERT_EQ(rig.waitInterrupt(), st::Request | 6);
    rig.write(r::Cdb1, 63);
    rig.write(r::Cdb1 + 1, 16);
    rig.write(r::Cdb1 + 3, 100);
    rig.write(r::Command, sbic::cmd::TranslateAddress);
    EXPECT_EQ(rig.waitInterrupt(), st::InvalidCommand);
}

// ---------------------------------------------------------------- register writes while BSY

TEST(Contract, RegisterWrittenWhileBsyIsABreach) {
    Rig rig;
    rig.init();
    rig.write(r::DestinationId, 5);  // nobody there: the selection runs until its time-out
    rig.write(r::Command, sbic::cmd::SelectAtn);
    ASSERT_TRUE(rig.aux() & sbic::aux::Bsy);
    rig.write(r::Sync, 0x28);
    EXPECT_EQ(rig.contracts(), 1u);
    EXPECT_EQ(rig.aux() & sbic::aux::Int, 0);  // ASR may be read
    EXPECT_EQ(rig.waitInterrupt(), st::Timeout);
}

// ---------------------------------------------------------------- the board's path select

struct PathCase {
    const char* name;
    std::uint8_t select;  // register 0x37
    bool fifoPortMoves;
};

class PathSelect : public ::testing::TestWithParam<PathCase> {};

// Data reaches the board FIFO only through a selected path, and the FIFO port serves only when
// it is the selected one; anything else is a contract breach that moves nothing.
TEST_P(PathSelect, FifoPortServesOnlyWhenSelected) {
    Rig rig(boardOf(BoardKind::Window));
    auto& disk = rig.addDisk(0);
    rig.init();
    rig.write(board::RegFifoStatus, GetParam().select);
    rig.boardCommand(board::CmdArm);
    rig.selectAndTransfer(0, Rig::read10(0, 1), 512, true);
    const std::uint8_t status = rig.waitInterrupt(20'000'000);
    std::vector<std::uint8_t> got(512);
    rig.machine.io().readString(kBase + 6, got);
    if (GetParam().fifoPortMoves) {
        EXPECT_EQ(status, st::SelectTransferDone);
        EXPECT_EQ(got, Rig::expected(disk, 0, 512));
        EXPECT_EQ(boardContracts(rig), 0u);
    } else {
        EXPECT_NE(got, Rig::expected(disk, 0, 512));
        EXPECT_GE(boardContracts(rig), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Selects, PathSelect,
                         ::testing::Values(PathCase{"FifoPort", 0x24, true},
                                           PathCase{"Window", 0x38, false},
                                           PathCase{"None", 0x00, false}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(PathSelectNone, NothingMovesWithoutASelectedPath) {
    Rig rig(boardOf(BoardKind::Window));
    rig.addDisk(0);
    rig.init();
    rig.write(board::RegFifoStatus, 0x00);
    rig.boardCommand(board::CmdArm);
    rig.selectAndTransfer(0, Rig::read10(0, 1), 512, true);
    EXPECT_EQ(rig.waitInterrupt(20'000'000), 0xFF);  // the transfer waits for a path
    EXPECT_EQ(rig.board->fifoLevel(), 0u);
}

// ---------------------------------------------------------------- named setting: bus reset seen

struct BusResetCase {
    const char* name;
    sbic::BusResetSeen seen;
    std::uint8_t status;  // what the host is told
    bool controlKept;     // CONTROL survives
    bool ownIdKept;       // OWN ID survives
};

class BusResetSeen : public ::testing::TestWithParam<BusResetCase> {};

TEST_P(BusResetSeen, ResetFromATargetIsShownAsTheSettingSays) {
    BoardSettings s = boardOf(BoardKind::Plain);
    s.chip.busReset = GetParam().seen;
    Rig rig(s);
    auto& disk = rig.addDisk(0);
    disk.fail(scsi::Fault::ResetBus, once());
    rig.init();
    rig.machine.dma().program(3, kBuffer, 512, DmaDirection::FromDevice);
    rig.selectAndTransfer(0, Rig::read10(0, 1), 512, true);
    rig.boardCommand(board::CmdConnectDma);
    EXPECT_EQ(rig.waitInterrupt(), GetParam().status);
    EXPECT_EQ(rig.read(r::Control) != 0, GetParam().controlKept);
    EXPECT_EQ(rig.read(r::OwnId) != 0, GetParam().ownIdKept);
    EXPECT_EQ(rig.aux() & (sbic::aux::Int | sbic::aux::Bsy), 0);
    EXPECT_TRUE(rig.bus.free());
}

INSTANTIATE_TEST_SUITE_P(
    Values, BusResetSeen,
    ::testing::Values(BusResetCase{"LikeResetCommand", sbic::BusResetSeen::LikeResetCommand,
                                   st::ResetAdvanced, false, true},
                      BusResetCase{"DisconnectOnly", sbic::BusResetSeen::DisconnectOnly,
                                   st::UnexpectedDisconnect, true, true},
                      BusResetCase{"LikeHardwareReset", sbic::BusResetSeen::LikeHardwareReset,
                                   st::Reset, true, false}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- named setting: Transfer Pad

struct PadCase {
    const char* name;
    sbic::TransferPadCode setting;
    std::uint8_t code;
    bool pads;
};

class TransferPadSetting : public ::testing::TestWithParam<PadCase> {};

// Padding throws the data phase away and ends at the next phase; a code the setting does not
// give Transfer Pad is an invalid command.
TEST_P(TransferPadSetting, OnlyTheSettingsCodePads) {
    BoardSettings s = boardOf(BoardKind::Plain);
    s.chip.transferPad = GetParam().setting;
    Rig rig(s);
    rig.addDisk(0);
    rig.init();
    rig.selectAndTransfer(0, Rig::read10(0, 1), 0, true);
    ASSERT_EQ(rig.waitInterrupt(), st::UnexpectedPhase | 1);
    rig.writeCount(512);
    rig.write(r::Command, GetParam().code);
    EXPECT_EQ(rig.waitInterrupt(),
              GetParam().pads ? std::uint8_t{st::TransferDone | 3} : st::InvalidCommand);
}

INSTANTIATE_TEST_SUITE_P(
    Values, TransferPadSetting,
    ::testing::Values(PadCase{"Code19Pads", sbic::TransferPadCode::Code19, 0x19, true},
                      PadCase{"Code19Refuses21", sbic::TransferPadCode::Code19, 0x21, false},
                      PadCase{"Code21Pads", sbic::TransferPadCode::Code21, 0x21, true},
                      PadCase{"Code21Refuses19", sbic::TransferPadCode::Code21, 0x19, false},
                      PadCase{"AbsentRefuses19", sbic::TransferPadCode::Absent, 0x19, false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace cbus::test
