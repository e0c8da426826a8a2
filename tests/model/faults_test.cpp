// Target misbehaviour switches, each seen as the bus behaviour it produces at the controller.
#include "tests/model/rig.h"

namespace cbus::test {
namespace {

// One row of the parameterised suite: the fault armed on disk 0, the point where it fires, and the
// interrupt status the controller must report first. The name also becomes the generated test's
// suffix.
struct FaultCase {
    const char* name;
    scsi::Fault fault;
    scsi::FaultTrigger trigger;
    std::uint8_t firstStatus;  // what the combination command (TUR with a 512-byte read) ends with
};

// With no arguments the trigger fires at the first byte of the data-in phase, which is what most
// cases below use.
scsi::FaultTrigger trigger(scsi::Phase phase = scsi::Phase::DataIn, std::uint32_t byte = 0) {
    return atByte(phase, byte);
}

class Switches : public ::testing::TestWithParam<FaultCase> {};

// Channel 3 is programmed for a 512-byte transfer into 0x20000 before the select-and-transfer
// starts, so the data phase has somewhere to land. The board's connect-DMA command follows, and
// only the first interrupt status is checked against the case.
TEST_P(Switches, ProduceTheirBusBehaviour) {
    BoardSettings s;
    s.kind = BoardKind::Plain;
    Rig rig(s);
    auto& disk = rig.addDisk(0);
    disk.fail(GetParam().fault, GetParam().trigger);
    rig.init();
    rig.machine.dma().program(3, 0x20000, 512, DmaDirection::FromDevice);
    rig.selectAndTransfer(0, Rig::read10(0, 1), 512, true);
    rig.boardCommand(board::CmdConnectDma);
    EXPECT_EQ(rig.waitInterrupt(), GetParam().firstStatus) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Switches,
    ::testing::Values(FaultCase{"busy", scsi::Fault::Busy, trigger(), st::UnexpectedPhase | 3},
                      FaultCase{"bus free in data", scsi::Fault::BusFree,
                                trigger(scsi::Phase::DataIn, 100), st::UnexpectedDisconnect},
                      FaultCase{"bus free in status", scsi::Fault::BusFree,
                                trigger(scsi::Phase::Status), st::UnexpectedDisconnect},
                      FaultCase{"parity in status", scsi::Fault::ParityError,
                                trigger(scsi::Phase::Status), st::ParityError},
                      FaultCase{"unknown message after the CDB", scsi::Fault::UnknownMessage,
                                trigger(), st::UnexpectedPhase | 7},
                      FaultCase{"initiate recovery", scsi::Fault::InitiateRecovery, trigger(),
                                st::UnexpectedPhase | 7},
                      FaultCase{"linked command complete", scsi::Fault::LinkedCommandComplete,
                                trigger(), st::UnexpectedPhase | 7},
                      FaultCase{"mid-data disconnect with SDP", scsi::Fault::DisconnectMidData,
                                trigger(scsi::Phase::DataIn, 256), st::SaveDataPointer},
                      FaultCase{"mid-data disconnect without SDP",
                                scsi::Fault::DisconnectMidDataNoSdp,
                                trigger(scsi::Phase::DataIn, 256), st::Disconnected},
                      FaultCase{"restore pointers", scsi::Fault::RestorePointers,
                                trigger(scsi::Phase::DataIn, 64), st::UnexpectedPhase | 7},
                      FaultCase{"stall", scsi::Fault::Stall, trigger(scsi::Phase::Status),
                                st::SelectTransferDone}),
    [](const auto& caseInfo) {
        // Test names may hold only letters, digits and underscores, so every other character
        // becomes an underscore: "bus free in data" gives bus_free_in_data.
        std::string n = caseInfo.param.name;
        for (auto& c : n) {
            // The cast to unsigned char keeps isalnum defined for bytes above 127.
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return n;
    });

// The fault fires once, so only this selection goes unanswered. The timeout register is set to 5
// before selecting with ATN, and the first interrupt must be the timeout status.
TEST(Switches, NoSelectionResponseTimesOut) {
    Rig rig;
    rig.addDisk(0).fail(scsi::Fault::NoSelectionResponse, once());
    rig.init();
    rig.write(r::Timeout, 5);
    rig.write(r::DestinationId, 0);
    rig.write(r::Command, sbic::cmd::SelectAtn);
    EXPECT_EQ(rig.waitInterrupt(), st::Timeout);
}

// After the selection interrupt and the request interrupt, the outgoing message bytes are sent.
// The disk answers with a single message-reject byte, and its agreement must still equal a
// default-constructed one.
TEST(Switches, RejectSdtrAnswersMessageRejectAndStaysAsync) {
    Rig rig;
    auto& disk = rig.addDisk(0);
    disk.fail(scsi::Fault::RejectSdtr);
    rig.init();
    rig.write(r::DestinationId, 0);
    rig.write(r::Command, sbic::cmd::SelectAtn);
    EXPECT_EQ(rig.waitInterrupt(), st::SelectDone);
    EXPECT_EQ(rig.waitInterrupt(), st::Request | 6);
    rig.transferInfoOut({0xC0, 0x01, 0x03, 0x01, 50, 8});
    EXPECT_EQ(rig.waitInterrupt(), st::TransferDone | 7);
    EXPECT_EQ(rig.transferInfoIn(1, true), std::vector<std::uint8_t>{scsi::msg::MessageReject});
    EXPECT_EQ(disk.agreement(), scsi::SyncAgreement{});
}

// Two faults are armed: a disconnect without a save-data-pointer, and then a reselection that uses
// LUN 2. Only DmaBurst, Edi and Hsp are set, so IDI is off. Under these settings the chip must
// stop with the wrong-nexus status, show 2 in the low three bits of the target LUN register, and
// leave ACK held on the bus.
TEST(Switches, ReselectionByTheWrongLunGivesWrongNexusWhileTheChipWaits) {
    Rig rig;
    auto& disk = rig.addDisk(0);
    scsi::FaultTrigger wrong = once();
    wrong.lun = 2;
    disk.fail(scsi::Fault::DisconnectNoSdp, once());
    disk.fail(scsi::Fault::ReselectWrongLun, wrong);
    rig.init(sbic::ownid::Eaf | sbic::ownid::Fs4,
             sbic::control::DmaBurst | sbic::control::Edi | sbic::control::Hsp);  // IDI off
    rig.selectAndTransfer(0, {0, 0, 0, 0, 0, 0}, 0, false);
    EXPECT_EQ(rig.waitInterrupt(), st::ReselectedWrongNexus);
    EXPECT_EQ(rig.read(r::TargetLun) & 7, 2);
    EXPECT_TRUE(rig.bus.ackHeld());
}

}  // namespace
}  // namespace cbus::test
