// Behaviours the controller and the board take from their documents, each driven through the
// ports with no driver: the synchronous agreement on every host path, the connected target's
// board value, the FIFO's offset limit, Abort while waiting for a reselection, the states
// Translate Address is allowed in, the board's path select and register writes while BSY; and
// every value of each named setting where the documents leave the chip's behaviour open.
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

// ---------------------------------------------------------------- named setting: pending events

// Target 3 takes a read, sends SAVE DATA POINTER and DISCONNECT, and comes back later. Returns
// once the disconnect's interrupt is latched, unread.
void readUntilDisconnectLatched(Rig& rig) {
    rig.machine.dma().program(3, kBuffer, 512, DmaDirection::FromDevice);
    rig.selectAndTransfer(3, Rig::read10(8, 1), 512, true);
    rig.boardCommand(board::CmdConnectDma);
    ASSERT_EQ(rig.waitInterrupt(), st::SaveDataPointer);
    rig.write(r::Command, sbic::cmd::SelectAtnTransfer);  // resume at 0x41: the disk disconnects
    const std::uint64_t end = rig.machine.now() + 10'000'000;
    while (rig.machine.now() < end && !(rig.aux() & sbic::aux::Int)) {
    }
    ASSERT_TRUE(rig.aux() & sbic::aux::Int);
}

struct PendingCase {
    const char* name;
    sbic::PendingEvents setting;
    bool answeredWhilePending;  // the reselection is answered before SCSI STATUS is read
};

class PendingEventsSetting : public ::testing::TestWithParam<PendingCase> {};

// The target comes back while the disconnect is still unread: answered at once and reported
// after it, or kept waiting on the bus until the host has read the disconnect. Either way the
// host sees the disconnect, then the reselection with its IDENTIFY.
TEST_P(PendingEventsSetting, ReselectionWhileAnInterruptIsUnread) {
    BoardSettings s = boardOf(BoardKind::Plain);
    s.chip.pendingEvents = GetParam().setting;
    Rig rig(s);
    auto& disk = rig.addDisk(3);
    disk.fail(scsi::Fault::DisconnectAfterCommand, once());
    rig.init();
    readUntilDisconnectLatched(rig);
    rig.machine.stall(20'000'000);  // the disk's work and its reselection
    EXPECT_EQ(rig.bus.connected(), GetParam().answeredWhilePending);
    EXPECT_EQ(rig.machine.trace().count("sbic", "reselection-held"),
              GetParam().answeredWhilePending ? 0u : 1u);
    EXPECT_EQ(rig.read(r::ScsiStatus), st::Disconnected);
    EXPECT_EQ(rig.waitInterrupt(), st::ReselectedAdvanced);
    EXPECT_EQ(rig.read(r::Data), 0x80);
    EXPECT_EQ(rig.read(r::SourceId) & 7, 3);
    EXPECT_TRUE(rig.bus.connected());
    // The held target was answered, not left to time out.
    EXPECT_EQ(rig.machine.trace().count("bus", "reselection-timeout"), 0u);
    rig.write(r::CommandPhase, 0x45);
    rig.write(r::DestinationId, 3 | sbic::destid::Dpd);
    rig.write(r::Command, sbic::cmd::SelectAtnTransfer);
    EXPECT_EQ(rig.waitInterrupt(), st::SelectTransferDone);
    EXPECT_EQ(rig.contracts(), 0u);
}

// A REQ that comes while an interrupt is unread: reported after it in both cases, but under
// BusHeld it is looked at only once the earlier status has been read.
TEST_P(PendingEventsSetting, RequestAfterANormalModeReselection) {
    BoardSettings s = boardOf(BoardKind::Plain);
    s.chip.pendingEvents = GetParam().setting;
    Rig rig(s);
    auto& disk = rig.addDisk(3);
    disk.fail(scsi::Fault::DisconnectAfterCommand, once());
    rig.init(sbic::ownid::Fs4);  // normal mode: 0x80, then the MESSAGE IN REQ
    rig.machine.dma().program(3, kBuffer, 512, DmaDirection::FromDevice);
    rig.selectAndTransfer(3, Rig::read10(8, 1), 512, true);
    rig.boardCommand(board::CmdConnectDma);
    ASSERT_EQ(rig.waitInterrupt(), st::SaveDataPointer);
    rig.write(r::Command, sbic::cmd::SelectAtnTransfer);
    ASSERT_EQ(rig.waitInterrupt(), st::Disconnected);
    const std::uint64_t end = rig.machine.now() + 50'000'000;
    while (rig.machine.now() < end && !(rig.aux() & sbic::aux::Int)) {
    }
    rig.machine.stall(100'000);  // the target's MESSAGE IN REQ arrives meanwhile
    EXPECT_EQ(rig.machine.trace().count("sbic", "req-held"),
              GetParam().answeredWhilePending ? 0u : 1u);
    EXPECT_EQ(rig.read(r::ScsiStatus), st::Reselected);
    EXPECT_EQ(rig.waitInterrupt(), st::Request | 7);
    EXPECT_EQ(rig.transferInfoIn(1, true), std::vector<std::uint8_t>{0x80});
    EXPECT_EQ(rig.waitInterrupt(), st::MessageInPaused);
}

INSTANTIATE_TEST_SUITE_P(Values, PendingEventsSetting,
                         ::testing::Values(PendingCase{"Queued", sbic::PendingEvents::Queued, true},
                                           PendingCase{"BusHeld", sbic::PendingEvents::BusHeld,
                                                       false}),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- named setting: LCI in the race

struct LciCase {
    const char* name;
    sbic::LciRace setting;
    bool keptAfterStatusRead;  // a command written while INT was pending
    bool setInDecode;          // a selection dropped by a reselection during its decode
};

class LciRaceSetting : public ::testing::TestWithParam<LciCase> {};

TEST_P(LciRaceSetting, SelectionWrittenAsTheReselectionIsReported) {
    BoardSettings s = boardOf(BoardKind::Plain);
    s.chip.lci = GetParam().setting;
    Rig rig(s);
    auto& disk = rig.addDisk(3);
    disk.fail(scsi::Fault::DisconnectAfterCommand, once());
    rig.init();
    readUntilDisconnectLatched(rig);
    ASSERT_EQ(rig.read(r::ScsiStatus), st::Disconnected);
    const std::uint64_t end = rig.machine.now() + 50'000'000;
    while (rig.machine.now() < end && !(rig.aux() & sbic::aux::Int)) {  // the reselection lands
    }
    rig.write(r::DestinationId, 1);
    rig.write(r::Command, sbic::cmd::SelectAtn);
    rig.machine.stall(10'000);
    EXPECT_TRUE(rig.aux() & sbic::aux::Lci);  // every value: ignored, and said so
    EXPECT_EQ(rig.read(r::ScsiStatus), st::ReselectedAdvanced);
    EXPECT_EQ((rig.aux() & sbic::aux::Lci) != 0, GetParam().keptAfterStatusRead);
    rig.write(r::Command, sbic::cmd::NegateAck);  // taken up: LCI clears under every value
    rig.machine.stall(10'000);
    EXPECT_EQ(rig.aux() & sbic::aux::Lci, 0);
    EXPECT_EQ(rig.contracts(), 0u);
}

TEST_P(LciRaceSetting, SelectionStillDecodedWhenTheReselectionLands) {
    BoardSettings s = boardOf(BoardKind::Plain);
    s.chip.lci = GetParam().setting;
    s.chip.cipNs = 1'000'000;  // a long decode, so that the reselection falls inside it
    Rig rig(s);
    auto& disk = rig.addDisk(3);
    disk.fail(scsi::Fault::DisconnectAfterCommand, once());
    rig.addDisk(1);
    rig.init();
    readUntilDisconnectLatched(rig);
    ASSERT_EQ(rig.read(r::ScsiStatus), st::Disconnected);
    rig.selectAndTransfer(1, Rig::read10(0, 1), 512, true);
    const std::uint64_t end = rig.machine.now() + 50'000'000;
    while (rig.machine.now() < end && !(rig.aux() & sbic::aux::Int)) {
    }
    EXPECT_EQ((rig.aux() & sbic::aux::Lci) != 0, GetParam().setInDecode);
    EXPECT_EQ(rig.read(r::ScsiStatus), st::ReselectedAdvanced);
    EXPECT_EQ(rig.read(r::CommandPhase), 0x00);  // the dropped selection never started
    EXPECT_EQ(rig.contracts(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Values, LciRaceSetting,
    ::testing::Values(LciCase{"NextCommandClears", sbic::LciRace::NextCommandClears, true, false},
                      LciCase{"StatusReadClears", sbic::LciRace::StatusReadClears, false, false},
                      LciCase{"DecodeRaceSets", sbic::LciRace::DecodeRaceSets, true, true}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- named setting: status ending

enum class Ending : std::uint8_t { CheckCondition, GoodLinked, IntermediateLinkedFlag };

struct StatusEndCase {
    const char* name;
    sbic::StatusEnd setting;
    Ending ending;
    std::uint8_t interrupt;  // what ends the Select-and-Transfer
};

class StatusEndSetting : public ::testing::TestWithParam<StatusEndCase> {};

// TEST UNIT READY ends with the target's status and message; the status byte is in TARGET LUN
// however the sequence ends. After 0x47 the sequence has stopped at 0x50 and the target's
// MESSAGE IN comes as a REQ of its own; after 0x4F the message byte waits in DATA.
TEST_P(StatusEndSetting, SequenceEndsAsTheSettingSays) {
    const StatusEndCase& c = GetParam();
    BoardSettings s = boardOf(BoardKind::Plain);
    s.chip.statusEnd = c.setting;
    Rig rig(s);
    auto& disk = rig.addDisk(1);
    std::uint8_t statusByte = scsi::status::Good;
    std::uint8_t message = scsi::msg::CommandComplete;
    switch (c.ending) {
        case Ending::CheckCondition:
            disk.fail(scsi::Fault::CheckCondition, once());
            statusByte = scsi::status::CheckCondition;
            break;
        case Ending::GoodLinked:
            disk.fail(scsi::Fault::LinkedCommandComplete, once());
            message = scsi::msg::LinkedCommandComplete;
            break;
        case Ending::IntermediateLinkedFlag: {
            scsi::FaultTrigger t = once();
            t.message = {scsi::msg::LinkedCommandCompleteWithFlag};
            disk.fail(scsi::Fault::LinkedCommandComplete, t);
            statusByte = scsi::status::Intermediate;
            message = scsi::msg::LinkedCommandCompleteWithFlag;
            break;
        }
    }
    rig.init();
    rig.selectAndTransfer(1, {0, 0, 0, 0, 0, 0}, 0, false);
    EXPECT_EQ(rig.waitInterrupt(), c.interrupt);
    EXPECT_EQ(rig.read(r::TargetLun), statusByte);
    switch (c.interrupt) {
        case st::SelectTransferDone:
            EXPECT_EQ(rig.read(r::CommandPhase), 0x60);
            EXPECT_TRUE(rig.bus.free());
            break;
        case st::BadStatusByte:
            EXPECT_EQ(rig.read(r::CommandPhase), 0x50);
            EXPECT_EQ(rig.waitInterrupt(), st::Request | 7);
            EXPECT_EQ(rig.transferInfoIn(1, true), std::vector<std::uint8_t>{message});
            EXPECT_EQ(rig.waitInterrupt(), st::MessageInPaused);
            break;
        default:
            EXPECT_EQ(rig.read(r::CommandPhase), 0x50);
            EXPECT_EQ(rig.read(r::Data), message);
            EXPECT_TRUE(rig.bus.ackHeld());
            break;
    }
    EXPECT_EQ(rig.aux() & sbic::aux::Bsy, 0);
    EXPECT_EQ(rig.contracts(), 0u);
}

constexpr std::uint8_t kLinkedStop = st::UnexpectedPhase | 7;  // 0x4F

INSTANTIATE_TEST_SUITE_P(
    Values, StatusEndSetting,
    ::testing::Values(StatusEndCase{"TerminatedCheck", sbic::StatusEnd::LinkedTerminated,
                                    Ending::CheckCondition, st::SelectTransferDone},
                      StatusEndCase{"TerminatedLinked", sbic::StatusEnd::LinkedTerminated,
                                    Ending::GoodLinked, kLinkedStop},
                      StatusEndCase{"TerminatedIntermediate", sbic::StatusEnd::LinkedTerminated,
                                    Ending::IntermediateLinkedFlag, kLinkedStop},
                      StatusEndCase{"CompletesCheck", sbic::StatusEnd::LinkedCompletes,
                                    Ending::CheckCondition, st::SelectTransferDone},
                      StatusEndCase{"CompletesLinked", sbic::StatusEnd::LinkedCompletes,
                                    Ending::GoodLinked, st::SelectTransferDone},
                      StatusEndCase{"CompletesIntermediate", sbic::StatusEnd::LinkedCompletes,
                                    Ending::IntermediateLinkedFlag, st::SelectTransferDone},
                      StatusEndCase{"IntermediateCheck", sbic::StatusEnd::IntermediateIs47,
                                    Ending::CheckCondition, st::SelectTransferDone},
                      StatusEndCase{"IntermediateLinked", sbic::StatusEnd::IntermediateIs47,
                                    Ending::GoodLinked, kLinkedStop},
                      StatusEndCase{"IntermediateIntermediate", sbic::StatusEnd::IntermediateIs47,
                                    Ending::IntermediateLinkedFlag, st::BadStatusByte},
                      StatusEndCase{"NotGoodCheck", sbic::StatusEnd::NotGoodIs47,
                                    Ending::CheckCondition, st::BadStatusByte},
                      StatusEndCase{"NotGoodLinked", sbic::StatusEnd::NotGoodIs47,
                                    Ending::GoodLinked, kLinkedStop},
                      StatusEndCase{"NotGoodIntermediate", sbic::StatusEnd::NotGoodIs47,
                                    Ending::IntermediateLinkedFlag, st::BadStatusByte}),
    [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------- named setting: IDENTIFY bit 7

struct IdentifyCase {
    const char* name;
    sbic::ReselectionIdentify setting;
    std::uint8_t firstMessage;  // what the target sends first after reselecting
    bool taken;                 // taken as the IDENTIFY
};

class ReselectionIdentifySetting : public ::testing::TestWithParam<IdentifyCase> {};

// Idle, advanced mode: the byte is taken and reported with 0x81, or left on the bus and the
// reselection reported as 0x80 followed by the MESSAGE IN REQ.
TEST_P(ReselectionIdentifySetting, IdleReselection) {
    const IdentifyCase& c = GetParam();
    BoardSettings s = boardOf(BoardKind::Plain);
    s.chip.reselectionIdentify = c.setting;
    Rig rig(s);
    auto& disk = rig.addDisk(3);
    disk.fail(scsi::Fault::DisconnectAfterCommand, once());
    scsi::FaultTrigger first = once();
    first.message = {c.firstMessage};
    disk.fail(scsi::Fault::ReselectWithoutIdentify, first);
    rig.init();
    readUntilDisconnectLatched(rig);
    ASSERT_EQ(rig.read(r::ScsiStatus), st::Disconnected);
    if (c.taken) {
        EXPECT_EQ(rig.waitInterrupt(), st::ReselectedAdvanced);
        EXPECT_EQ(rig.read(r::Data), c.firstMessage);
        EXPECT_TRUE(rig.bus.ackHeld());
    } else {
        EXPECT_EQ(rig.waitInterrupt(), st::Reselected);
        EXPECT_EQ(rig.waitInterrupt(), st::Request | 7);
        EXPECT_EQ(rig.transferInfoIn(1, true), std::vector<std::uint8_t>{c.firstMessage});
        EXPECT_EQ(rig.waitInterrupt(), st::MessageInPaused);
    }
    EXPECT_EQ(rig.read(r::SourceId) & 7, 3);
    EXPECT_EQ(rig.contracts(), 0u);
}

// Inside Select-and-Transfer (IDI clear, the chip waits for its target): the byte is checked as
// the IDENTIFY and the sequence runs on, or the sequence stops with the byte in DATA.
TEST_P(ReselectionIdentifySetting, ReselectionInsideTheSequence) {
    const IdentifyCase& c = GetParam();
    BoardSettings s = boardOf(BoardKind::Plain);
    s.chip.reselectionIdentify = c.setting;
    Rig rig(s);
    auto& disk = rig.addDisk(3);
    disk.fail(scsi::Fault::DisconnectAfterCommand, once());
    scsi::FaultTrigger first = once();
    first.message = {c.firstMessage};
    disk.fail(scsi::Fault::ReselectWithoutIdentify, first);
    rig.init(sbic::ownid::Eaf | sbic::ownid::Fs4,
             sbic::control::DmaBurst | sbic::control::Edi | sbic::control::Hsp);
    rig.machine.dma().program(3, kBuffer, 512, DmaDirection::FromDevice);
    rig.selectAndTransfer(3, Rig::read10(8, 1), 512, true);
    rig.boardCommand(board::CmdConnectDma);
    ASSERT_EQ(rig.waitInterrupt(), st::SaveDataPointer);
    rig.write(r::Command, sbic::cmd::SelectAtnTransfer);  // resume: disconnect, wait, reselect
    if (c.taken) {
        EXPECT_EQ(rig.waitInterrupt(), st::SelectTransferDone);
        const auto got = rig.machine.memory().ram(kBuffer, 512);
        EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), Rig::expected(disk, 8, 512));
    } else {
        EXPECT_EQ(rig.waitInterrupt(), st::UnexpectedPhase | 7);
        EXPECT_EQ(rig.read(r::CommandPhase), 0x44);
        EXPECT_EQ(rig.read(r::Data), c.firstMessage);
        EXPECT_TRUE(rig.bus.ackHeld());
    }
    EXPECT_EQ(rig.contracts(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ReselectionIdentifySetting,
    ::testing::Values(
        IdentifyCase{"AnyByteTakesNoOperation", sbic::ReselectionIdentify::AnyByte, 0x08, true},
        IdentifyCase{"AnyByteTakesIdentify", sbic::ReselectionIdentify::AnyByte, 0x80, true},
        IdentifyCase{"Bit7OnlyLeavesNoOperation", sbic::ReselectionIdentify::Bit7Only, 0x08, false},
        IdentifyCase{"Bit7OnlyLeavesCommandComplete", sbic::ReselectionIdentify::Bit7Only, 0x00,
                     false},
        IdentifyCase{"Bit7OnlyTakesIdentify", sbic::ReselectionIdentify::Bit7Only, 0x80, true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace cbus::test
