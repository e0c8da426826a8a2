// Interrupt service, bus phase service and reselection.
#include <fmt/format.h>

#include "tests/unit/engine_fixture.h"

namespace cbus::test {
namespace {

using Log = std::vector<std::string>;

class InterruptTest : public EngineTest {
  protected:
    InterruptTest() { unit = host.addUnit(2, 0); }

    // A read held at selection, as HbaStartIo leaves it.
    PSCSI_REQUEST_BLOCK selecting() {
        adapter.TargetSync[2].SyncFlags = SYNC_SETTLED;
        PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 1024);
        HbaStartIo(&adapter, srb);
        host.clearLog();
        return srb;
    }

    PHW_LU_EXTENSION unit;
};

TEST_F(InterruptTest, NoInterruptPendingTouchesNothingButAuxStatus) {
    EXPECT_EQ(HbaInterrupt(&adapter), FALSE);
    EXPECT_EQ(host.log(), (Log{"S=01"}));
    EXPECT_EQ(copy(adapter.AuxStatus), ULONG{AUX_DBR});
}

TEST_F(InterruptTest, SelectionOutcomeDecidesTheHold) {
    struct Case {
        UCHAR status;
        bool reached;
    };
    for (Case c : {Case{STATUS_SELECT_COMPLETE, true}, Case{STATUS_TRANSFER_DONE | 6, true},
                   Case{0x8E, true}, Case{STATUS_SELECT_ABORTED, false},
                   Case{STATUS_SELECT_ABORTED_BUS_FREE, false}, Case{STATUS_RESELECTED, false},
                   Case{STATUS_SELECTION_TIMEOUT, false}}) {
        adapter = HW_DEVICE_EXTENSION{};
        adapter.BaseIoAddress = host.ioBasePointer();
        adapter.AdapterMode = ADAPTER_MODE_PLAIN;
        unit->SelectionRetries = 0;
        PSCSI_REQUEST_BLOCK srb = selecting();
        int before = host.nextRequests();
        interrupt(c.status);
        EXPECT_EQ(host.nextRequests() - before, c.reached ? 1 : 0) << int(c.status);
        EXPECT_EQ(adapter.PendingSrb == nullptr, c.reached) << int(c.status);
        if (!c.reached) {
            EXPECT_EQ(copy(adapter.PendingSrb), srb);
        }
    }
}

// A device reset whose selection loses to a reselection: the reselected connection carries none
// of the selection's set-up, so when that target later leaves the bus the reset is not taken as
// done (it never went out); it stays held for the next bus free.
TEST_F(InterruptTest, SelectionLostToAReselectionLeavesItsSetUpBehind) {
    PSCSI_REQUEST_BLOCK reset = message("rst", SRB_FUNCTION_RESET_DEVICE, 2, 0);
    HbaStartIo(&adapter, reset);
    ASSERT_EQ(copy(adapter.BusState), ULONG{BUS_SELECTING});
    ASSERT_TRUE(adapter.ActiveFlags & ACTIVE_MESSAGE_REQUEST);
    host.clearLog();
    interrupt(STATUS_RESELECTED);
    EXPECT_EQ(adapter.ActiveFlags & (ACTIVE_MESSAGE_REQUEST | ACTIVE_MESSAGE_OUT), 0u);
    EXPECT_TRUE(adapter.ActiveFlags & ACTIVE_PENDING);
    EXPECT_EQ(copy(adapter.PendingSrb), reset);
    interrupt(STATUS_DISCONNECTED, PHASE_DISCONNECTED_IN_SEQUENCE);
    EXPECT_TRUE(host.log({"complete"}).empty()) << "the reset was reported done";
    EXPECT_TRUE(host.errors().empty());
}

TEST_F(InterruptTest, SecondSelectionTimeoutEndsTheRequest) {
    PSCSI_REQUEST_BLOCK srb = selecting();
    interrupt(STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(host.log({"W18", "complete", "next"}), (Log{"W18=08"})) << "selected again at once";
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_SELECTING});

    host.clearLog();
    interrupt(STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(host.log({"W18", "complete", "next"}), (Log{"complete rd=0A", "next"}));
    EXPECT_EQ(copy(unit->ActiveSrb), nullptr);
    EXPECT_EQ(copy(unit->SelectionRetries), 0u);
    EXPECT_EQ(copy(adapter.PendingSrb), nullptr);
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_SELECTION_TIMEOUT);
}

TEST_F(InterruptTest, SixtyFifthInterruptOfAConnectionResets) {
    PSCSI_REQUEST_BLOCK srb = selecting();
    for (int i = 0; i < 64; i++) {
        interrupt(0x28 | BUS_PHASE_STATUS);
    }
    EXPECT_TRUE(host.errors().empty());
    interrupt(0x28 | BUS_PHASE_STATUS);
    EXPECT_EQ(errorIds(), (std::vector<ULONG>{ERROR_ID_INTERRUPT_LIMIT}));
    EXPECT_EQ(host.resetsDetected(), 1);
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_PHASE_SEQUENCE_FAILURE);
}

struct FatalCase {
    UCHAR status;
    ULONG busState;
    ULONG code;
    ULONG id;
    ULONG flags = 0;
};

class FatalStatusTest : public InterruptTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(FatalStatusTest, LogsAndResets) {
    const FatalCase& c = GetParam();
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 64);
    connect(srb, c.busState);
    adapter.ActiveFlags = c.flags;
    interrupt(c.status);
    ASSERT_EQ(host.errors().size(), 1u);
    EXPECT_EQ(host.errors()[0].errorCode, c.code);
    EXPECT_EQ(host.errors()[0].uniqueId, c.id);
    EXPECT_EQ(host.resetsDetected(), 1);
    EXPECT_EQ(host.completions().size(), 1u);
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_FREE});
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, FatalStatusTest,
    ::testing::Values(FatalCase{0x10, BUS_CONNECTED, SP_INTERNAL_ADAPTER_ERROR, 3},
                      FatalCase{0x17, BUS_CONNECTED, SP_INTERNAL_ADAPTER_ERROR, 3},
                      FatalCase{0x1B, BUS_CONNECTED, SP_INTERNAL_ADAPTER_ERROR, 5},
                      FatalCase{0x23, BUS_CONNECTED, SP_INTERNAL_ADAPTER_ERROR, 6},
                      FatalCase{0x26, BUS_CONNECTED, SP_INTERNAL_ADAPTER_ERROR, 6},
                      FatalCase{0x40, BUS_CONNECTED, SP_INTERNAL_ADAPTER_ERROR, 9},
                      FatalCase{0x45, BUS_CONNECTED, SP_INTERNAL_ADAPTER_ERROR, 12},
                      FatalCase{0x84, BUS_CONNECTED, SP_INTERNAL_ADAPTER_ERROR, 8},
                      FatalCase{0x05, BUS_CONNECTED, SP_INTERNAL_ADAPTER_ERROR, 13},
                      FatalCase{0x1B, BUS_MESSAGE_EXCHANGE, SP_PROTOCOL_ERROR, 4,
                                ACTIVE_MESSAGES_ONLY},
                      FatalCase{0x8C, BUS_CONNECTED, SP_PROTOCOL_ERROR, 17}));

TEST_F(InterruptTest, BusResetCompletesEverythingAndRestoresTheController) {
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 64);
    connect(srb);
    // Target 1 agreed to synchronous transfers, target 3 is never to be asked.
    adapter.TargetSync[1] = {SYNC_SETTLED, 50, 8, 0};
    adapter.TargetSync[3] = {SYNC_SETTLED | SYNC_NEVER_OFFER, 2, 0, 0};
    interrupt(STATUS_RESET_EAF);
    EXPECT_TRUE(host.errors().empty());
    EXPECT_EQ(host.log({"complete", "reset", "W01", "W02", "W16"}),
              (Log{"complete rd=14", "reset", "W01=2F", "W02=80", "W16=80"}));
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_FREE});
    // The reset ended every target's agreement: negotiate again, unless never to be asked.
    EXPECT_EQ(adapter.TargetSync[1].SyncFlags, 0);
    EXPECT_EQ(adapter.TargetSync[1].SyncOffset, 0);
    EXPECT_EQ(adapter.TargetSync[1].SyncPeriod, SYNC_PERIOD_ASYNC);
    EXPECT_EQ(adapter.TargetSync[3].SyncFlags, SYNC_NEVER_OFFER);
}

// A reset like the hardware one (0x00 from a controller with advanced features): OWN ID and the
// Reset command go out, and until the Reset's 0x01 a request handed over is held, not selected.
// The 0x01 ends the recovery, not a second reset: the working registers, then the held request.
TEST_F(InterruptTest, ResetLikeTheHardwareOneHoldsRequestsUntilTheResetCommandEnds) {
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 64);
    connect(srb);
    interrupt(STATUS_RESET);
    EXPECT_EQ(host.log({"complete", "reset", "W00", "W18"}),
              (Log{"complete rd=14", "reset", "W00=0F", "W18=00"}));
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_RESETTING});

    host.clearLog();
    host.addUnit(3, 0);
    PSCSI_REQUEST_BLOCK next = request("next", 3, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 64);
    HbaStartIo(&adapter, next);
    EXPECT_EQ(host.log({"W"}), Log{}) << "nothing is written while the controller resets";
    EXPECT_EQ(copy(adapter.PendingSrb), next);

    interrupt(STATUS_RESET_EAF);
    EXPECT_EQ(host.log({"complete", "reset", "W01", "W02", "W16", "W18"}),
              (Log{"W01=2F", "W02=80", "W16=80", "W18=06"}));
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_SELECTING});
    EXPECT_TRUE(host.errors().empty());
}

// A reset from the bus while the request is disconnected: the target left after DISCONNECT, so
// the request was not connected at the reset and ends with a bus reset like any waiting one.
TEST_F(InterruptTest, BusResetAfterADisconnectEndsTheDisconnectedRequestWithBusReset) {
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 64);
    connect(srb, BUS_LEAVING);
    adapter.ActiveFlags = ACTIVE_MESSAGES_ONLY;
    interrupt(STATUS_DISCONNECTED, PHASE_NONE);
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_FREE});
    interrupt(STATUS_RESET_EAF);
    EXPECT_EQ(host.log({"complete"}), Log{"complete rd=0E"});
    EXPECT_TRUE(host.errors().empty());
}

// The drop ends a negotiation only while it is open. In the connection that offered SDTR, bit
// 0x040 outlives the target's accepted reply; the target keeps that agreement through a later
// drop, so the adapter keeps it too, in doubt: a drop is also how a reset nobody reported or a
// power cycle looks, so the next request negotiates before data moves.
struct DropCase {
    const char* name;
    UCHAR status;
    ULONG activeFlags;
    TARGET_SYNC before;
    TARGET_SYNC after;
};

class DropDuringNegotiationTest : public InterruptTest,
                                  public ::testing::WithParamInterface<DropCase> {};

TEST_P(DropDuringNegotiationTest, FallsBackOnlyWhileTheNegotiationIsOpen) {
    const DropCase& c = GetParam();
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 64);
    connect(srb);
    adapter.TargetSync[2] = c.before;
    adapter.ActiveFlags = c.activeFlags;
    interrupt(c.status, 0x30);
    EXPECT_EQ(copy(adapter.TargetSync[2].SyncFlags), c.after.SyncFlags);
    EXPECT_EQ(copy(adapter.TargetSync[2].SyncPeriod), c.after.SyncPeriod);
    EXPECT_EQ(copy(adapter.TargetSync[2].SyncOffset), c.after.SyncOffset);
}

INSTANTIATE_TEST_SUITE_P(Drops, DropDuringNegotiationTest,
                         ::testing::Values(DropCase{"ReplyAwaited",
                                                    STATUS_DISCONNECTED,
                                                    ACTIVE_SDTR_SENT | ACTIVE_NOP_ONCE,
                                                    {0, 2, 0, 0},
                                                    {SYNC_NEVER_OFFER, 2, 0, 0}},
                                           DropCase{"AnswerAwaited",
                                                    STATUS_UNEXPECTED_DISCONNECT,
                                                    ACTIVE_SDTR_ANSWERED,
                                                    {0, 2, 8, 0},
                                                    {SYNC_NEVER_OFFER, 2, 0, 0}},
                                           DropCase{"AgreementSettled",
                                                    STATUS_DISCONNECTED,
                                                    ACTIVE_NOP_ONCE,
                                                    {SYNC_SETTLED, 2, 8, 0},
                                                    {SYNC_SETTLED | SYNC_IN_DOUBT, 2, 8, 0}},
                                           DropCase{"AgreementSettledDroppedInData",
                                                    STATUS_UNEXPECTED_DISCONNECT,
                                                    ACTIVE_NOP_ONCE,
                                                    {SYNC_SETTLED, 3, 8, 0},
                                                    {SYNC_SETTLED | SYNC_IN_DOUBT, 3, 8, 0}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(InterruptTest, UnannouncedDisconnectLogsAndFallsBackToAsynchronous) {
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 64);
    connect(srb);
    adapter.TargetSync[2] = {0, 2, 8, 1};
    adapter.ActiveFlags = ACTIVE_SDTR_SENT;
    interrupt(STATUS_DISCONNECTED, 0x30);
    EXPECT_EQ(errorIds(), (std::vector<ULONG>{ERROR_ID_UNANNOUNCED_BUS_FREE}));
    EXPECT_EQ(copy(adapter.TargetSync[2].SyncFlags), SYNC_NEVER_OFFER);
    EXPECT_EQ(copy(adapter.TargetSync[2].SyncOffset), 0);
    EXPECT_EQ(copy(unit->ActiveSrb), nullptr) << "the target ended the nexus: nothing comes back";
    EXPECT_EQ(host.log({"complete"}), (Log{"complete rd=13"}));
    EXPECT_EQ(copy(unit->LastPhase), 0x30);

    host.clearLog();
    connect(srb);
    interrupt(STATUS_DISCONNECTED, PHASE_DISCONNECTED_IN_SEQUENCE);
    EXPECT_EQ(host.errors().size(), 1u) << "inside the sequence: silent";
}

// A target takes ABORT or BUS DEVICE RESET by leaving the bus while the Transfer Info that sent
// it still waits, which the controller reports as an unexpected disconnect: that bus free is the
// message's outcome, not a failure. Any other bus free there stays an error.
struct FreedCase {
    const char* name;
    UCHAR lastMessage;
    UCHAR remaining;  // transfer count left when the target went
    bool expected;
};

class FreedByMessageTest : public InterruptTest, public ::testing::WithParamInterface<FreedCase> {};

TEST_P(FreedByMessageTest, DeviceResetRequestEndsWhenTheTargetTakesItsMessage) {
    const FreedCase& c = GetParam();
    PSCSI_REQUEST_BLOCK rst = message("rst", SRB_FUNCTION_RESET_DEVICE, 2, 0);
    PHW_LU_EXTENSION u = host.addUnit(2, 0);
    u->MessageSrb = rst;
    adapter.ActiveLuExtension = u;
    adapter.TargetId = 2;
    adapter.BusState = BUS_MESSAGE_EXCHANGE;
    adapter.ActiveFlags = ACTIVE_MESSAGE_REQUEST | ACTIVE_MESSAGES_ONLY;
    setMessage({0xC0, c.lastMessage});
    host.reg(REG_COUNT_LOW).queue.push_back(c.remaining);

    interrupt(STATUS_UNEXPECTED_DISCONNECT);

    if (c.expected) {
        EXPECT_TRUE(host.errors().empty());
        EXPECT_EQ(host.log({"complete"}), (Log{"complete rst=01"}));
        EXPECT_EQ(copy(u->MessageSrb), nullptr);
    } else {
        EXPECT_EQ(errorIds(), (std::vector<ULONG>{ERROR_ID_UNEXPECTED_DISCONNECT}));
        EXPECT_EQ(host.log({"complete"}), (Log{"complete rst=13"}))
            << "the message never reached the target";
        EXPECT_EQ(copy(u->MessageSrb), nullptr);
    }
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_FREE});
}

INSTANTIATE_TEST_SUITE_P(Messages, FreedByMessageTest,
                         ::testing::Values(FreedCase{"DeviceResetTaken", 0x0C, 0, true},
                                           FreedCase{"AbortTaken", 0x06, 0, true},
                                           FreedCase{"DeviceResetNotAllSent", 0x0C, 1, false},
                                           FreedCase{"OtherMessage", 0x05, 0, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// A target that sent its status and then dropped the bus without COMMAND COMPLETE: the status
// taken does not stand, so a COMMAND COMPLETE after a later reselection cannot end the request
// well on it.
TEST_F(InterruptTest, UnexpectedDisconnectAfterTheStatusForgetsIt) {
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 64);
    unit->ActiveSrb = srb;
    unit->LuFlags |= LU_STATUS_RECEIVED;
    adapter.ActiveLuExtension = unit;
    adapter.TargetId = 2;
    adapter.BusState = BUS_MESSAGE_EXCHANGE;
    adapter.ActiveFlags = ACTIVE_MESSAGES_ONLY;

    interrupt(STATUS_UNEXPECTED_DISCONNECT);

    EXPECT_EQ(errorIds(), (std::vector<ULONG>{ERROR_ID_UNEXPECTED_DISCONNECT}));
    EXPECT_EQ(unit->LuFlags & LU_STATUS_RECEIVED, 0u);
    EXPECT_EQ(copy(unit->ActiveSrb), srb) << "stays until a reset or a reselection ends it";
}

TEST_F(InterruptTest, ParityErrorQueuesTheErrorMessageAndLogsOnce) {
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 64);
    connect(srb);
    interrupt(STATUS_PARITY_ERROR);
    EXPECT_EQ(host.log({"W18", "log"}), (Log{"log rd 0:2:0 code=1 id=11", "W18=02", "W18=03"}));
    EXPECT_EQ(queued(), (std::vector<UCHAR>{MSG_INITIATOR_DETECTED_ERROR}));

    host.clearLog();
    adapter.BusState = BUS_MESSAGE_IN;
    interrupt(STATUS_PARITY_ERROR_ATN);
    EXPECT_EQ(host.log({"W18", "log"}), (Log{"W18=03"})) << "no second entry, no second ATN";
    EXPECT_EQ(queued(), (std::vector<UCHAR>{MSG_PARITY_ERROR}));
    EXPECT_EQ(HbaSettings.ParityCheckEnabled, 1u);
}

// A synchronous target's data phase fails again after the first parity error: the agreement is
// taken as lost, the rest of the phase moves asynchronously and the next request negotiates. A
// second error anywhere else, or with an asynchronous target, changes no setting.
struct RepeatedParityCase {
    const char* name;
    UCHAR syncOffset;
    ULONG secondBusState;
    bool lost;
};

class RepeatedParityTest : public InterruptTest,
                           public ::testing::WithParamInterface<RepeatedParityCase> {};

TEST_P(RepeatedParityTest, SecondErrorInTheDataPhase) {
    const RepeatedParityCase& c = GetParam();
    adapter.TargetSync[2] = {SYNC_SETTLED, SYNC_PERIOD_ASYNC, c.syncOffset, 0};
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 4096);
    connect(srb, BUS_DATA);
    interrupt(STATUS_PARITY_ERROR);
    EXPECT_EQ(copy(adapter.TargetSync[2].SyncOffset), c.syncOffset) << "one error is noise";

    host.clearLog();
    adapter.BusState = c.secondBusState;
    interrupt(STATUS_PARITY_ERROR_ATN);
    const TARGET_SYNC& e = adapter.TargetSync[2];
    if (c.lost) {
        EXPECT_EQ((std::vector<UCHAR>{e.SyncFlags, e.SyncPeriod, e.SyncOffset, e.SyncFast}),
                  (std::vector<UCHAR>{SYNC_SETTLED | SYNC_IN_DOUBT, SYNC_PERIOD_ASYNC, 0, 0}));
        EXPECT_EQ(host.log({"W11"}), (Log{"W11=20"}));
    } else {
        EXPECT_EQ(copy(e.SyncOffset), c.syncOffset);
        EXPECT_EQ(host.log({"W11"}), (Log{}));
    }
    EXPECT_EQ(errorIds(), (std::vector<ULONG>{ERROR_ID_PARITY})) << "logged once";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatedParityTest,
    ::testing::Values(RepeatedParityCase{"SynchronousDataPhase", 8, BUS_DATA, true},
                      RepeatedParityCase{"AsynchronousDataPhase", 0, BUS_DATA, false},
                      RepeatedParityCase{"MessageByte", 8, BUS_MESSAGE_IN, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(InterruptTest, ParityErrorDuringInquiryRestartsItWithoutParityChecking) {
    PSCSI_REQUEST_BLOCK inquiry = request("inq", 2, 0, SCSIOP_INQUIRY, SRB_FLAGS_DATA_IN, 36);
    connect(inquiry);
    interrupt(STATUS_PARITY_ERROR);
    EXPECT_EQ(HbaSettings.ParityCheckEnabled, 0u);
    EXPECT_TRUE(host.completions().empty());
    EXPECT_EQ(host.resetsDetected(), 0);
    EXPECT_EQ(copy(adapter.PendingSrb), inquiry);
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_SELECTING});
    EXPECT_EQ(host.log({"W01"}), (Log{})) << "the controller never answered the reset here";
}

TEST_F(InterruptTest, InquiryParityRecoveryKeepsAnotherWaitingRequest) {
    PSCSI_REQUEST_BLOCK inquiry = request("inq", 2, 0, SCSIOP_INQUIRY, SRB_FLAGS_DATA_IN, 36);
    connect(inquiry);
    host.addUnit(3, 0);
    PSCSI_REQUEST_BLOCK waiting = request("wait", 3, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 512);
    HbaStartIo(&adapter, waiting);  // held: the bus is busy
    ASSERT_EQ(copy(adapter.PendingSrb), waiting);

    interrupt(STATUS_PARITY_ERROR);
    EXPECT_EQ(host.log({"complete"}), (Log{"complete inq=0F"})) << "handed back to be retried";
    EXPECT_EQ(copy(adapter.PendingSrb), waiting);
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_SELECTING});
    EXPECT_EQ(copy(adapter.TargetId), 3);
    EXPECT_EQ(copy(unit->ActiveSrb), nullptr);
}

TEST_F(InterruptTest, DataTransferAccountsFromTheRemainingCount) {
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 1024);
    connect(srb, BUS_DATA);
    PUCHAR start = adapter.CurrentDataPointer;
    unit->MaxBytesMoved = 0;
    adapter.ActiveFlags = ACTIVE_DATA_HANDED;
    host.reg(REG_COUNT_HIGH).queue = {0x00};
    host.reg(REG_COUNT_MIDDLE).queue = {0x01};
    host.reg(REG_COUNT_LOW).queue = {0x00};  // 256 left
    interrupt(STATUS_TRANSFER_DONE | BUS_PHASE_STATUS);
    EXPECT_EQ(copy(adapter.CurrentDataPointer), start + 768);
    EXPECT_EQ(copy(adapter.CurrentDataLength), 256u);
    EXPECT_EQ(copy(unit->MaxBytesMoved), 768u);
    EXPECT_EQ(host.log({"flush", "W18", "W10"}), (Log{"flush", "W10=46", "W18=09"}));
    EXPECT_EQ(adapter.ActiveFlags & ACTIVE_TRANSFER_MASK, 0u);

    // A later, shorter transfer after RESTORE POINTERS does not lower the mark.
    adapter.CurrentDataPointer = start;
    adapter.CurrentDataLength = 1024;
    adapter.BusState = BUS_DATA;
    adapter.ActiveFlags = ACTIVE_DATA_HANDED;
    host.reg(REG_COUNT_HIGH).queue = {0x00};
    host.reg(REG_COUNT_MIDDLE).queue = {0x03};
    host.reg(REG_COUNT_LOW).queue = {0x00};
    interrupt(STATUS_TRANSFER_DONE | BUS_PHASE_MESSAGE_IN);
    EXPECT_EQ(copy(unit->MaxBytesMoved), 768u);

    // A count beyond what was handed over moves nothing.
    adapter.ActiveFlags = ACTIVE_DATA_HANDED;
    adapter.BusState = BUS_DATA;
    PUCHAR before = adapter.CurrentDataPointer;
    host.reg(REG_COUNT_HIGH).queue = {0x01};
    host.reg(REG_COUNT_MIDDLE).queue = {0x00};
    host.reg(REG_COUNT_LOW).queue = {0x00};
    interrupt(STATUS_TRANSFER_DONE | BUS_PHASE_STATUS);
    EXPECT_EQ(copy(adapter.CurrentDataPointer), before);
}

// 0x47 at command phase 0x50: the sequence stopped on the status byte it took, still connected.
// The byte is the request's status (here CHECK CONDITION); no error message goes out and nothing
// is logged, and COMMAND COMPLETE then finishes the request with that status. Anywhere else 0x47
// stays a parity error.
TEST_F(InterruptTest, IncorrectStatusByteKeepsTheStatusForTheRequest) {
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 16);
    connect(srb);
    unit->MaxBytesMoved = 16;
    host.reg(REG_TARGET_LUN).value = 0x02;
    interrupt(STATUS_PARITY_ERROR_SEQUENCE, PHASE_STATUS_RECEIVED);
    EXPECT_EQ(srb->ScsiStatus, 0x02);
    EXPECT_NE(unit->LuFlags & LU_STATUS_RECEIVED, 0u);
    EXPECT_EQ(adapter.ActiveFlags & ACTIVE_MESSAGE_OUT, 0u);
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_CONNECTED});
    EXPECT_EQ(host.log({"W18", "log", "complete"}), (Log{})) << "no ATN, no entry, not yet done";

    adapter.MessageCount = 0;
    adapter.MessageBuffer[0] = MSG_COMMAND_COMPLETE;
    HbaMessageIn(&adapter);
    EXPECT_EQ(host.log({"complete"}), (Log{"complete rd=04"})) << "ended with its CHECK CONDITION";
}

TEST_F(InterruptTest, IncorrectStatusOutsideTheStatusStepIsAParityError) {
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 64);
    connect(srb);
    interrupt(STATUS_PARITY_ERROR_SEQUENCE, PHASE_COMMAND_STARTED + 10);
    EXPECT_EQ(host.log({"W18", "log"}), (Log{"log rd 0:2:0 code=1 id=11", "W18=02", "W18=03"}));
    EXPECT_EQ(queued(), (std::vector<UCHAR>{MSG_INITIATOR_DETECTED_ERROR}));
}

TEST_F(InterruptTest, SequenceCompleteTakesTheStatusAndCompletes) {
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 16);
    connect(srb);
    unit->MaxBytesMoved = 16;
    host.reg(REG_TARGET_LUN).value = 0x02;
    interrupt(STATUS_SEQUENCE_COMPLETE);
    EXPECT_EQ(srb->ScsiStatus, 0x02);
    EXPECT_EQ(host.log({"complete"}), (Log{"complete rd=04"}));
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_FREE});
    EXPECT_TRUE(host.errors().empty());
}

class PhaseTest : public InterruptTest {};

TEST_F(PhaseTest, EmptyMessageOutSendsErrorOrTheOwedNoOperation) {
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 16);
    connect(srb);
    adapter.ActiveFlags = ACTIVE_NOP_ONCE;
    interrupt(0x88 | BUS_PHASE_MESSAGE_OUT);
    EXPECT_EQ(queued(), (std::vector<UCHAR>{MSG_NO_OPERATION}));
    EXPECT_TRUE(host.errors().empty());

    adapter.MessageCount = 0;
    host.clearLog();
    interrupt(0x88 | BUS_PHASE_MESSAGE_OUT);
    EXPECT_EQ(queued(), (std::vector<UCHAR>{MSG_INITIATOR_DETECTED_ERROR}));
    EXPECT_EQ(errorIds(), (std::vector<ULONG>{ERROR_ID_EMPTY_MESSAGE_OUT}));
    EXPECT_EQ(host.log({"W19", "W18"}), (Log{"W18=20", "W19=05"}));
}

TEST_F(PhaseTest, MessageOutSendsTheRestThenEverythingAgain) {
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 16);
    connect(srb, BUS_MESSAGE_EXCHANGE);
    setMessage({0xC0, 0x01, 0x03, 0x01, 0x19, 0x0C});
    adapter.ActiveFlags = ACTIVE_MESSAGE_OUT;
    // Stopped on a phase change with four bytes still to go: two went out.
    host.reg(REG_COUNT_LOW).queue = {0x04};
    interrupt(STATUS_STOPPED_ON_PHASE | BUS_PHASE_MESSAGE_OUT);
    EXPECT_EQ(copy(adapter.MessageIndex), 2);
    EXPECT_EQ(host.log({"W19", "W18"}), (Log{"W18=20", "W19=03", "W19=01", "W19=19", "W19=0C"}));

    host.clearLog();
    adapter.MessageIndex = adapter.MessageCount;
    interrupt(0x88 | BUS_PHASE_MESSAGE_OUT);
    EXPECT_EQ(host.log({"W19", "W18"}), (Log{"W18=02", "W18=20", "W19=C0", "W19=01", "W19=03",
                                             "W19=01", "W19=19", "W19=0C"}));
}

TEST_F(PhaseTest, DataPhaseDirection) {
    PSCSI_REQUEST_BLOCK both = request("both", 2, 0, 0x3C, SRB_FLAGS_UNSPECIFIED_DIRECTION, 64);
    connect(both);
    interrupt(0x88 | BUS_PHASE_DATA_OUT);
    EXPECT_EQ(both->SrbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION, ULONG{SRB_FLAGS_DATA_OUT});
    EXPECT_EQ(host.log({"iomap", "BC=01"}), (Log{"iomap both len=64", "BC=01"}));
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_DATA});

    PSCSI_REQUEST_BLOCK writer = request("wr", 2, 0, SCSIOP_WRITE, SRB_FLAGS_DATA_OUT, 64);
    connect(writer);
    interrupt(0x88 | BUS_PHASE_DATA_IN);
    EXPECT_EQ(errorIds(), (std::vector<ULONG>{ERROR_ID_DATA_PHASE}));
    EXPECT_EQ(host.log({"complete"}), (Log{"complete wr=14"}));
}

TEST_F(PhaseTest, CommandOrDataPhaseWithoutAnActiveRequestResets) {
    for (UCHAR phase : {BUS_PHASE_COMMAND, BUS_PHASE_DATA_IN}) {
        PSCSI_REQUEST_BLOCK abort = message("abt", SRB_FUNCTION_ABORT_COMMAND, 2, 0);
        unit->ActiveSrb = nullptr;
        unit->MessageSrb = abort;
        adapter.ActiveLuExtension = unit;
        adapter.BusState = BUS_CONNECTED;
        adapter.CurrentDataLength = 64;
        host.clearLog();
        interrupt(0x88 | phase);
        EXPECT_EQ(host.log({"log", "complete", "iomap"}),
                  (Log{"log abt 0:2:0 code=5 id=16", "complete abt=0E"}))
            << int(phase);
    }
}

// No byte moves for a request that is not the connected one. After COMMAND COMPLETE the target
// may only send messages or leave; a data phase then is a protocol error, even though the unit
// already holds its next request (installed while the bus was still busy, waiting for its own
// selection). A data phase that would move bytes for such a held request is refused as well.
// Neither maps or moves data, and the held request ends as one never connected.
TEST_F(PhaseTest, DataPhaseForNoConnectedRequestMovesNothing) {
    struct Case {
        ULONG busState;
        ULONG flags;
        ULONG errorId;
    };
    for (Case c : {Case{BUS_LEAVING, ACTIVE_MESSAGES_ONLY, ERROR_ID_MESSAGES_ONLY_PHASE},
                   Case{BUS_CONNECTED, 0, ERROR_ID_DATA_PHASE}}) {
        adapter.ActiveFlags = 0;
        PSCSI_REQUEST_BLOCK done = request("done", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 64);
        connect(done, c.busState);
        PSCSI_REQUEST_BLOCK next = request("next", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 64);
        unit->ActiveSrb = next;
        adapter.PendingSrb = next;
        adapter.ActiveFlags = ACTIVE_PENDING | c.flags;
        host.clearLog();
        interrupt(0x88 | BUS_PHASE_DATA_IN);
        EXPECT_EQ(host.log({"log"}), Log{fmt::format("log next 0:2:0 code=5 id={}", c.errorId)})
            << c.busState;
        EXPECT_EQ(host.log({"iomap", "BC=01", "W18=20"}), Log{}) << c.busState;
        EXPECT_EQ(host.log({"complete"}), Log{"complete next=0E"}) << c.busState;
    }
}

// A data phase with no room left in the request: the controller's DMA goes off, the surplus
// comes through the data register into one scratch byte until the target changes phase, then
// the DMA mode comes back. Asked for more DATA OUT, the driver raises ATN and queues ABORT
// first, and gives zeros only until the target answers. No reset, nothing logged, and the
// request is marked for DATA_OVERRUN.
TEST_F(PhaseTest, DataPhaseWithNoRoomDrainsThroughTheDataRegister) {
    for (UCHAR phase : {BUS_PHASE_DATA_IN, BUS_PHASE_DATA_OUT}) {
        PSCSI_REQUEST_BLOCK srb =
            request("rd", 2, 0, SCSIOP_READ,
                    phase == BUS_PHASE_DATA_IN ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT, 64);
        connect(srb);
        adapter.CurrentDataLength = 0;
        host.reg(REG_DATA).value = 0x99;
        host.clearLog();
        const bool out = phase == BUS_PHASE_DATA_OUT;
        // Two bytes, then the target changes phase (data out: after ATN's command).
        host.aux().queue = {AUX_INT, 0x00, AUX_DBR, AUX_DBR, AUX_INT};
        if (out) {
            host.aux().queue.insert(host.aux().queue.begin() + 1, 0x00);
        }
        host.reg(REG_COMMAND_PHASE).queue.push_back(0);
        host.reg(REG_SCSI_STATUS).queue.push_back(0x88 | phase);
        HbaInterrupt(&adapter);
        Log want = {"W01=0F", "W12=00", "W+13=10", "W+14=00", "W18=20", "R19=99 x2", "W01=2F"};
        if (out) {
            want[5] = "W19=00 x2";
            want.insert(want.begin(), "W18=02");
        }
        EXPECT_EQ(host.log({"W01", "W12", "W+13", "W+14", "W18", "R19", "W19"}), want)
            << int(phase);
        EXPECT_TRUE(host.errors().empty());
        EXPECT_EQ(unit->LuFlags & LU_OVERRUN, LU_OVERRUN);
        EXPECT_EQ(unit->LuFlags & LU_OVERRUN_ABORT, out ? LU_OVERRUN_ABORT : 0);
        if (out) {
            EXPECT_EQ(copy(adapter.MessageBuffer[0]), MSG_ABORT);
            EXPECT_EQ(copy(adapter.MessageCount), 1);
            EXPECT_EQ(copy(adapter.MessageIndex), 0);
            EXPECT_NE(copy(adapter.ActiveFlags) & ACTIVE_MESSAGE_OUT, 0u);
        }
        EXPECT_EQ(copy(adapter.ActiveFlags) & ACTIVE_CONTROL_POLLED, 0u);
        EXPECT_EQ(bufferOf(srb), std::vector<UCHAR>(64, 0)) << "the buffer is not touched";
        unit->LuFlags = 0;
    }
}

// A drain whose chunk ends while the controller still runs its Transfer Info cannot put CONTROL
// back then (the controller takes no register but COMMAND and DATA): the next data transfer
// writes the working value before its command, once.
TEST_F(PhaseTest, ControlLeftPolledByADrainComesBackBeforeTheNextDataTransfer) {
    adapter.AdapterMode = ADAPTER_MODE_PLAIN;
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 64);
    connect(srb);
    adapter.CurrentDataLength = 0;
    host.aux().value = AUX_BSY | AUX_DBR;  // a byte always ready, the command still running
    interrupt(0x88 | BUS_PHASE_DATA_IN);
    EXPECT_EQ(host.log({"W01"}), Log{"W01=0F"});
    EXPECT_NE(copy(adapter.ActiveFlags) & ACTIVE_CONTROL_POLLED, 0u);

    for (const Log& want : {Log{"W01=2F", "iomap rd len=64"}, Log{"iomap rd len=64"}}) {
        host.clearLog();
        host.aux().value = 0x00;
        adapter.CurrentDataLength = 64;
        adapter.ActiveFlags &= ~ACTIVE_TRANSFER_MASK;
        interrupt(0x88 | BUS_PHASE_DATA_IN);
        EXPECT_EQ(host.log({"W01", "iomap"}), want);
        EXPECT_EQ(copy(adapter.ActiveFlags) & ACTIVE_CONTROL_POLLED, 0u);
    }
    EXPECT_TRUE(host.errors().empty());
}

// The target took the ABORT the driver sent for DATA OUT beyond the request and left the bus:
// the request ends at once with DATA_OVERRUN and the length that left its buffer, nothing
// logged. The same bus free after an ABORT sent for another reason ends no request.
TEST_F(PhaseTest, BusFreeAfterTheOverrunAbortEndsTheWrite) {
    for (bool overrun : {true, false}) {
        host.clearLog();
        PSCSI_REQUEST_BLOCK srb = request("wr", 2, 0, SCSIOP_WRITE, SRB_FLAGS_DATA_OUT, 64);
        PHW_LU_EXTENSION writer = connect(srb, BUS_MESSAGE_EXCHANGE);
        writer->MaxBytesMoved = 16;
        writer->LuFlags = LU_OVERRUN | (overrun ? LU_OVERRUN_ABORT : 0);
        setMessage({MSG_ABORT});
        adapter.ActiveFlags = ACTIVE_MESSAGE_OUT;
        host.reg(REG_COUNT_LOW).value = 0;  // the ABORT went out

        interrupt(STATUS_UNEXPECTED_DISCONNECT);

        EXPECT_TRUE(host.errors().empty()) << overrun;
        EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_FREE});
        if (overrun) {
            EXPECT_EQ(host.log({"complete"}), Log{"complete wr=12"});
            EXPECT_EQ(srb->DataTransferLength, 16u);
            EXPECT_EQ(copy(writer->ActiveSrb), nullptr);
            EXPECT_EQ(writer->LuFlags & LU_END_CLEAR_MASK, 0);
        } else {
            EXPECT_EQ(host.log({"complete"}), Log{});
            EXPECT_EQ(copy(writer->ActiveSrb), srb);
        }
    }
}

TEST_F(PhaseTest, MessageInStartsAFreshMessageAfterADataPhase) {
    // Selected by Select-and-Transfer: the IDENTIFY is still counted in the buffer.
    PSCSI_REQUEST_BLOCK srb = selecting();
    ASSERT_EQ(copy(adapter.MessageCount), 1);
    interrupt(STATUS_STOPPED_ON_PHASE | BUS_PHASE_DATA_IN);
    adapter.ActiveFlags &= ~ACTIVE_DATA_HANDED;
    interrupt(STATUS_TRANSFER_DONE | BUS_PHASE_MESSAGE_IN);
    EXPECT_EQ(copy(adapter.MessageCount), 1) << "the byte is the first of a new message";

    adapter.MessageBuffer[0] = MSG_SAVE_DATA_POINTER;
    adapter.CurrentDataLength = 100;
    interrupt(STATUS_MESSAGE_PAUSED);
    EXPECT_EQ(copy(unit->SavedDataLength), 100u);
    EXPECT_EQ(srb->SrbStatus, 0);
}

TEST_F(PhaseTest, ExtendedMessageBytesAreAppendedUntilWhole) {
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 16);
    connect(srb, BUS_MESSAGE_EXCHANGE);
    std::deque<UCHAR> bytes = {0x01, 0x03, 0x01, 0x19, 0x08};
    host.reg(REG_DATA).callback = [&bytes] {
        UCHAR b = bytes.front();
        bytes.pop_front();
        return b;
    };
    for (int i = 0; i < 5; i++) {
        interrupt(0x88 | BUS_PHASE_MESSAGE_IN);
        interrupt(STATUS_MESSAGE_PAUSED);
    }
    EXPECT_EQ(copy(adapter.TargetSync[2].SyncOffset), 8);
    // The period factor comes back raised to the adapter's minimum.
    EXPECT_EQ(queued(), (std::vector<UCHAR>{0x01, 0x03, 0x01, 50, 0x08}));
    EXPECT_EQ(adapter.ActiveFlags & ACTIVE_SDTR_ANSWERED, ULONG{ACTIVE_SDTR_ANSWERED});
}

// The controller's own sequence stopped on a message after the CDB (or after the status byte)
// that it does not take itself: the byte waits in the data register with ACK asserted. It is
// read from there, with no Transfer Info for a byte that never comes, and handled as a message
// byte: NO OPERATION is rejected (ATN, then ACK negated), the first byte of an extended message
// waits for the rest (ACK negated alone). A transfer of the driver's own that stops on MESSAGE IN
// took no byte: the phase service reads it.
struct LeftInDataCase {
    const char* name;
    UCHAR lastCommand;
    UCHAR commandPhase;
    UCHAR byte;
    Log commands;  // command writes from the interrupt on
};

class LeftInDataTest : public EngineTest, public ::testing::WithParamInterface<LeftInDataCase> {};

TEST_P(LeftInDataTest, IsReadFromTheDataRegisterThenAckNegated) {
    const LeftInDataCase& c = GetParam();
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 512);
    connect(srb, BUS_CONNECTED);
    adapter.LastCommand = c.lastCommand;
    host.reg(REG_DATA).value = c.byte;
    interrupt(STATUS_GROUP_TERMINATED | STATUS_PHASE_VALID | BUS_PHASE_MESSAGE_IN, c.commandPhase);
    EXPECT_EQ(host.log({"W18", "R19"}), c.commands);
    EXPECT_TRUE(host.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftInDataTest,
    ::testing::Values(LeftInDataCase{"NoOperationAfterTheCdb", CMD_SELECT_ATN_TRANSFER, 0x3A,
                                     MSG_NO_OPERATION, Log{"R19=08", "W18=02", "W18=03"}},
                      LeftInDataCase{"ExtendedAfterTheCdb", CMD_SELECT_TRANSFER, 0x3A, MSG_EXTENDED,
                                     Log{"R19=01", "W18=03"}},
                      LeftInDataCase{"LinkedCompleteAfterTheStatus", CMD_SELECT_TRANSFER,
                                     PHASE_STATUS_RECEIVED, 0x0A,
                                     Log{"R19=0A", "W18=02", "W18=03"}},
                      LeftInDataCase{"AfterTheDriversOwnTransfer", CMD_TRANSFER_INFO, 0x3A,
                                     MSG_NO_OPERATION, Log{"W18=20", "R19=08"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(PhaseTest, SurplusMessageByteIsDroppedAndTheMessageRejected) {
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 16);
    connect(srb, BUS_MESSAGE_IN);
    setMessage({0x01, 0x09, 0x55, 1, 2, 3, 4});
    host.reg(REG_DATA).value = 0xEE;
    interrupt(0x88 | BUS_PHASE_MESSAGE_IN);
    EXPECT_EQ(copy(adapter.MessageCount), HBA_MESSAGE_BUFFER_SIZE + 1);
    EXPECT_EQ(copy(adapter.MessageBuffer[6]), 4) << "the buffer is not written past its end";
    interrupt(STATUS_MESSAGE_PAUSED);
    EXPECT_EQ(queued(), (std::vector<UCHAR>{MSG_MESSAGE_REJECT}));
    EXPECT_EQ(host.log({"W18"}), (Log{"W18=20", "W18=02", "W18=03"}));
}

TEST_F(PhaseTest, OnlyMessagePhasesWhileLeaving) {
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 16);
    connect(srb, BUS_MESSAGE_EXCHANGE);
    adapter.ActiveFlags = ACTIVE_MESSAGES_ONLY;
    interrupt(0x88 | BUS_PHASE_STATUS);
    EXPECT_EQ(errorIds(), (std::vector<ULONG>{ERROR_ID_MESSAGES_ONLY_PHASE}));
}

class ReselectTest : public InterruptTest {
  protected:
    PSCSI_REQUEST_BLOCK disconnected(ULONG flags, ULONG left, UCHAR lastPhase) {
        PSCSI_REQUEST_BLOCK srb = request("rd", 2, 0, SCSIOP_READ, flags, 1024);
        unit->ActiveSrb = srb;
        unit->SavedDataPointer = static_cast<PUCHAR>(srb->DataBuffer) + (1024 - left);
        unit->SavedDataLength = left;
        unit->LastPhase = lastPhase;
        adapter.TargetSync[2] = {SYNC_SETTLED, 3, 8, 0};
        adapter.TargetIdMap[2] = 6;
        adapter.TargetId = 5;
        adapter.InterruptCount = 40;
        host.reg(REG_SOURCE_ID).value = 0x02;
        return srb;
    }
};

TEST_F(ReselectTest, PhaseByPhaseResumeOnlyNegatesAck) {
    disconnected(SRB_FLAGS_DATA_IN, 512, 0x30);
    host.reg(REG_DATA).value = 0x80;
    interrupt(STATUS_RESELECTED_IDENTIFY);
    // The command phase is cleared: a stop on a phase change later in this connection must not
    // read an earlier sequence's "complete".
    EXPECT_EQ(host.log({"W", "lun"}),
              (Log{"lun 0:2:0=yes", "W11=38", "W15=46", "W10=00", "W18=03"}));
    EXPECT_EQ(copy(adapter.TargetId), 2);
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_CONNECTED});
    EXPECT_EQ(copy(adapter.InterruptCount), 0u);
    EXPECT_EQ(copy(unit->LastPhase), 0);
    EXPECT_EQ(copy(adapter.CurrentDataLength), 512u);
}

TEST_F(ReselectTest, ResumeInsideTheSequence) {
    disconnected(SRB_FLAGS_DATA_OUT, 256, PHASE_DISCONNECTED_IN_SEQUENCE);
    host.reg(REG_DATA).value = 0x80;
    interrupt(STATUS_RESELECTED_IDENTIFY);
    EXPECT_EQ(host.log({"W1", "iomap", "BC=01"}),
              (Log{"W11=38", "W15=06", "iomap rd len=256", "BC=01"}));
    EXPECT_EQ(copy(adapter.DeferredCommand), CMD_SELECT_TRANSFER);
    EXPECT_EQ(copy(adapter.DeferredPhase), PHASE_RESELECTED_RESUME);

    host.clearLog();
    disconnected(SRB_FLAGS_DATA_IN, 0, PHASE_DISCONNECTED_IN_SEQUENCE);
    adapter.ActiveFlags = 0;
    host.reg(REG_DATA).value = 0x80;
    interrupt(STATUS_RESELECTED_IDENTIFY);
    EXPECT_EQ(host.log({"W1", "W+1", "iomap"}),
              (Log{"W15=46", "W12=00", "W+13=00", "W+14=00", "W10=45", "W18=09"}))
        << "no synchronous value without data";
}

TEST_F(ReselectTest, UnitWithoutRequestIsLoggedAndAborted) {
    host.reg(REG_SOURCE_ID).value = 0x02;
    host.reg(REG_DATA).value = 0x83;
    interrupt(STATUS_RESELECTED_IDENTIFY);
    EXPECT_EQ(host.log({"log", "W18", "lun"}),
              (Log{"lun 0:2:3=no", "log none 0:2:3 code=3 id=18", "W18=02", "W18=03"}));
    EXPECT_EQ(queued(), (std::vector<UCHAR>{MSG_ABORT}));
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_MESSAGE_EXCHANGE});

    // The ABORT goes out and the target leaves: no unit record is written.
    interrupt(0x88 | BUS_PHASE_MESSAGE_OUT);
    interrupt(STATUS_DISCONNECTED);
    EXPECT_EQ(host.errors().size(), 1u);
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_FREE});
}

// No IDENTIFY names no nexus, which ABORT needs: the target is reset, and its requests come back
// when it leaves the bus.
TEST_F(ReselectTest, IdentifyWithoutItsBitIsAnsweredWithDeviceReset) {
    host.reg(REG_SOURCE_ID).value = 0x04;
    host.reg(REG_TARGET_LUN).value = 0x01;
    interrupt(STATUS_RESELECTED_IN_SEQUENCE);
    EXPECT_EQ(errorIds(), (std::vector<ULONG>{ERROR_ID_INVALID_RESELECTION}));
    EXPECT_EQ(queued(), (std::vector<UCHAR>{MSG_BUS_DEVICE_RESET}));
    EXPECT_EQ(copy(adapter.TargetId), 4);
}

TEST_F(ReselectTest, TargetWithoutIdentifyHasItsRequestsEndedWhenItLeaves) {
    PSCSI_REQUEST_BLOCK srb = disconnected(SRB_FLAGS_DATA_IN, 512, 0x30);
    interrupt(STATUS_RESELECTED);
    host.reg(REG_SOURCE_ID).value = 0x02;
    interrupt(0x88 | BUS_PHASE_DATA_IN);  // no IDENTIFY: straight into data
    EXPECT_EQ(queued(), (std::vector<UCHAR>{MSG_BUS_DEVICE_RESET}));
    EXPECT_EQ(copy(unit->ActiveSrb), srb) << "still out while the target is on the bus";

    host.clearLog();
    adapter.ActiveFlags |= ACTIVE_RESET_SENDING;
    adapter.MessageIndex = adapter.MessageCount;
    interrupt(STATUS_DISCONNECTED);
    EXPECT_EQ(copy(unit->ActiveSrb), nullptr);
    EXPECT_EQ(copy(srb->SrbStatus), SRB_STATUS_BUS_RESET) << "the target took the reset";
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_FREE});
    EXPECT_EQ(adapter.ActiveFlags & (ACTIVE_RESET_TARGET | ACTIVE_RESET_SENDING), 0u);
}

TEST_F(ReselectTest, IdentifyAsMessageByteAfterReselection) {
    disconnected(SRB_FLAGS_DATA_IN, 512, 0x30);
    interrupt(STATUS_RESELECTED);
    EXPECT_EQ(adapter.ActiveFlags & ACTIVE_MESSAGES_ONLY, ULONG{ACTIVE_MESSAGES_ONLY});
    host.reg(REG_DATA).value = 0xC0;
    interrupt(0x88 | BUS_PHASE_MESSAGE_IN);
    interrupt(STATUS_MESSAGE_PAUSED);
    EXPECT_EQ(copy(adapter.ActiveLuExtension), unit);
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_CONNECTED});
    EXPECT_EQ(copy(adapter.TargetId), 2);
}

TEST_F(ReselectTest, HeldRequestIsNoNexus) {
    adapter.TargetSync[2].SyncFlags = SYNC_SETTLED;
    host.aux().queue = {AUX_INT};  // the reselection is pending: the selection waits
    PSCSI_REQUEST_BLOCK held = request("held", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 64);
    HbaStartIo(&adapter, held);
    host.reg(REG_SOURCE_ID).value = 0x02;
    host.reg(REG_DATA).value = 0x80;
    interrupt(STATUS_RESELECTED_IDENTIFY);
    EXPECT_EQ(errorIds(), (std::vector<ULONG>{ERROR_ID_INVALID_RESELECTION}));
    EXPECT_EQ(copy(adapter.PendingSrb), held);
}

}  // namespace
}  // namespace cbus::test
