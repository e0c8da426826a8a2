// Request dispatch, the control request, message-only requests, and the selection paths.
#include <optional>

#include "tests/unit/engine_fixture.h"

namespace cbus::test {
namespace {

using Log = std::vector<std::string>;

// Fixture for the dispatch tests; it adds no members, so each test sets up its own units and
// request state on the shared adapter and host.
class DispatchTest : public EngineTest {};

// Every one of these functions ends at once with the same status 22 and a next request. HbaStartIo
// still returns TRUE for each of them. Clearing the log on each pass keeps each function's
// expectation independent of the ones before it.
TEST_F(DispatchTest, FunctionsNotServedComeBackAtOnce) {
    for (UCHAR function : {SRB_FUNCTION_CLAIM_DEVICE, SRB_FUNCTION_SHUTDOWN, SRB_FUNCTION_FLUSH,
                           SRB_FUNCTION_RELEASE_RECOVERY, SRB_FUNCTION_FLUSH_QUEUE}) {
        host.clearLog();
        PSCSI_REQUEST_BLOCK srb = message("srb", function, 1, 0);
        EXPECT_EQ(HbaStartIo(&adapter, srb), TRUE);
        // Streaming the function code tags any failure with the function that caused it.
        EXPECT_EQ(host.log(), (Log{"complete srb=22", "next"})) << int(function);
    }
}

// A zero-length CDB and a 13-byte CDB are refused with 06 before any unit lookup. A 12-byte CDB is
// accepted elsewhere in this file, so 13 is the first length that is too long. A well-formed
// request to an absent unit is looked up, then ends with 08.
TEST_F(DispatchTest, MalformedExecuteRequestsEndWithoutTouchingTheBus) {
    host.addUnit(1, 0);
    PSCSI_REQUEST_BLOCK noCdb = request("nocdb", 1, 0, SCSIOP_INQUIRY);
    noCdb->CdbLength = 0;
    PSCSI_REQUEST_BLOCK longCdb = request("long", 1, 0, SCSIOP_INQUIRY);
    longCdb->CdbLength = 13;
    PSCSI_REQUEST_BLOCK noUnit = request("nounit", 2, 0, SCSIOP_INQUIRY);

    HbaStartIo(&adapter, noCdb);
    HbaStartIo(&adapter, longCdb);
    HbaStartIo(&adapter, noUnit);
    EXPECT_EQ(host.log(), (Log{"complete nocdb=06", "next", "complete long=06", "next",
                               "lun 0:2:0=no", "complete nounit=08", "next"}));
    // None of the three refused requests is left waiting as the adapter's pending request.
    EXPECT_EQ(copy(adapter.PendingSrb), nullptr);
}

// A message-only request goes through the same unit lookup as an execute request. With no unit at
// 0:3:0 it ends with status 08, and nothing is queued for the bus.
TEST_F(DispatchTest, MessageRequestForAbsentUnitEnds) {
    PSCSI_REQUEST_BLOCK reset = message("rst", SRB_FUNCTION_RESET_DEVICE, 3, 0);
    HbaStartIo(&adapter, reset);
    EXPECT_EQ(host.log(), (Log{"lun 0:3:0=no", "complete rst=08", "next"}));
}

// One control-request case: the signature and control code written into the header, and the buffer
// length given to the request. It also holds whether the request is taken up, and the ReturnCode
// expected in the header afterwards.
struct ControlCase {
    const char* name;
    const char* signature;
    ULONG code;
    ULONG bufferLength;
    bool accepted;
    ULONG returnCode;
};

// Runs the same control-request test once for each ControlCase.
class ControlRequestTest : public EngineTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ControlRequestTest, OnlyTheSignatureAndTheResetCodeAreServed) {
    const ControlCase& c = GetParam();
    host.addUnit(4, 0);
    // The unit at 4:0 exists, so a refusal in this test comes only from the header or the buffer
    // length, never from the lookup.
    PSCSI_REQUEST_BLOCK srb = request("ctl", 4, 0, 0, SRB_FLAGS_DATA_IN, c.bufferLength);
    srb->Function = SRB_FUNCTION_IO_CONTROL;
    std::vector<UCHAR>& buffer = bufferOf(srb);
    SRB_IO_CONTROL header{};
    // Exactly eight bytes are copied, so the string's terminator is not stored in the signature.
    std::memcpy(header.Signature, c.signature, 8);
    header.ControlCode = c.code;
    // ReturnCode is seeded with 0x55 so that a header the driver never wrote can be told apart
    // from one it did.
    header.ReturnCode = 0x55;
    // Copying at most the buffer size lets the short-buffer case hold only the leading part of the
    // header.
    std::memcpy(buffer.data(), &header, std::min<size_t>(buffer.size(), sizeof(header)));

    HbaStartIo(&adapter, srb);

    SRB_IO_CONTROL after{};
    std::memcpy(&after, buffer.data(), std::min<size_t>(buffer.size(), sizeof(after)));
    if (c.accepted) {
        EXPECT_EQ(copy(adapter.PendingSrb), srb);
        // An accepted request becomes a message request whose only queued byte is a bus device
        // reset. ACTIVE_MESSAGES_ONLY stays clear.
        EXPECT_EQ(queued(), (std::vector<UCHAR>{MSG_BUS_DEVICE_RESET}));
        EXPECT_EQ(adapter.ActiveFlags & (ACTIVE_MESSAGE_REQUEST | ACTIVE_MESSAGES_ONLY),
                  ULONG{ACTIVE_MESSAGE_REQUEST});
    } else {
        EXPECT_EQ(host.log({"complete", "next"}), (Log{"complete ctl=06", "next"}));
    }
    // The header is read back only when the buffer can hold all of it. A shorter buffer must still
    // hold the seeded bytes unchanged.
    if (c.bufferLength >= sizeof(SRB_IO_CONTROL)) {
        EXPECT_EQ(after.ReturnCode, c.returnCode);
    } else {
        // A buffer too short for the header is not written.
        EXPECT_EQ(std::vector<UCHAR>(buffer.begin(), buffer.end()),
                  std::vector<UCHAR>(reinterpret_cast<UCHAR*>(&header),
                                     reinterpret_cast<UCHAR*>(&header) + buffer.size()));
    }
}

// A matching signature with code 1 is served and gets ReturnCode 0. A different code, or a
// signature differing in its first or last byte, is refused with ReturnCode 11. A buffer one byte
// too short is refused, and its seed of 0x55 is left in place.
INSTANTIATE_TEST_SUITE_P(
    Headers, ControlRequestTest,
    ::testing::Values(
        ControlCase{"ResetCode", "DOZIZAVA", 1, sizeof(SRB_IO_CONTROL), true, 0},
        ControlCase{"OtherCode", "DOZIZAVA", 2, sizeof(SRB_IO_CONTROL), false, 11},
        ControlCase{"LastSignatureByteDiffers", "DOZIZAVB", 1, sizeof(SRB_IO_CONTROL), false, 11},
        ControlCase{"FirstSignatureByteDiffers", "XOZIZAVA", 1, sizeof(SRB_IO_CONTROL), false, 11},
        ControlCase{"ShortBuffer", "DOZIZAVA", 1, sizeof(SRB_IO_CONTROL) - 1, false, 0x55}),
    [](const auto& param) { return std::string(param.param.name); });

// The request comes from message(), and only DataTransferLength is set. It claims a full header
// with nothing behind it, and it is refused with 06.
TEST_F(DispatchTest, ControlRequestWithoutBufferIsRefusedUnread) {
    PSCSI_REQUEST_BLOCK srb = message("ctl", SRB_FUNCTION_IO_CONTROL, 4, 0);
    srb->DataTransferLength = sizeof(SRB_IO_CONTROL);
    HbaStartIo(&adapter, srb);
    EXPECT_EQ(host.log(), (Log{"complete ctl=06", "next"}));
}

// The busy read is on unit 0:1:0, while the reset request names path 3, target 5, where no unit
// was added. The busy request is still ended with 0E, after the two W18 writes and before the
// reset itself completes with 01.
TEST_F(DispatchTest, ResetBusRequestIsCompletedAfterTheReset) {
    PHW_LU_EXTENSION unit = host.addUnit(1, 0);
    PSCSI_REQUEST_BLOCK busy = request("busy", 1, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 512);
    unit->ActiveSrb = busy;
    PSCSI_REQUEST_BLOCK reset = message("rst", SRB_FUNCTION_RESET_BUS, 5, 0);
    reset->PathId = 3;

    HbaStartIo(&adapter, reset);
    EXPECT_EQ(host.log({"complete", "next", "W18"}),
              (Log{"W18=04", "W18=00", "complete busy=0E", "complete rst=01", "next"}));
}

// TERMINATE_IO is refused with 06 even when its unit exists.
TEST_F(DispatchTest, TerminateIsRefused) {
    host.addUnit(1, 0);
    HbaStartIo(&adapter, message("term", SRB_FUNCTION_TERMINATE_IO, 1, 0));
    EXPECT_EQ(host.log({"complete", "next"}), (Log{"complete term=06", "next"}));
}

// Every selection test here targets unit 2:1, made in the constructor. Its TargetSync[2] entry
// starts as the fixture leaves it unless a test sets it.
class SelectTest : public EngineTest {
  protected:
    SelectTest() { unit = host.addUnit(2, 1); }
    PHW_LU_EXTENSION unit;
};

// With TargetSync[2] untouched, the first read queues IDENTIFY (0xC1) followed by an extended SDTR
// message: 01, length 03, code 01, period 50, offset 12. The adapter is left selecting, with this
// request both pending and active on the unit.
TEST_F(SelectTest, FirstCommandToATargetOffersSdtrBySelectWithAtn) {
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 1, SCSIOP_READ, SRB_FLAGS_DATA_IN, 4096);
    HbaStartIo(&adapter, srb);
    EXPECT_EQ(host.log(),
              (Log{"lun 0:2:1=yes", "S=01", "W11=20", "W15=42", "W10=00", "S=01", "W18=06"}));
    EXPECT_EQ(queued(), (std::vector<UCHAR>{0xC1, 0x01, 0x03, 0x01, 50, 12}));
    EXPECT_EQ(copy(adapter.ActiveFlags),
              ULONG{ACTIVE_PENDING | ACTIVE_MESSAGE_OUT | ACTIVE_SDTR_SENT | ACTIVE_NOP_ONCE});
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_SELECTING});
    EXPECT_EQ(copy(adapter.PendingSrb), srb);
    EXPECT_EQ(copy(unit->ActiveSrb), srb);
    EXPECT_EQ(srb->Cdb[1], 0) << "Select-with-ATN leaves the CDB alone";
}

// An original controller (its Reset answered without advanced features) holds five bytes in its
// FIFO: the offset offered stays below that, whatever the driver-wide limit says.
TEST_F(SelectTest, OriginalControllerOffersNoMoreOffsetThanItsFifoHolds) {
    // Clearing OPTION_ADVANCED_CHIP alone lowers the offered offset from 12 to 4.
    adapter.OptionFlags &= ~OPTION_ADVANCED_CHIP;
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 1, SCSIOP_READ, SRB_FLAGS_DATA_IN, 4096);
    HbaStartIo(&adapter, srb);
    EXPECT_EQ(queued(), (std::vector<UCHAR>{0xC1, 0x01, 0x03, 0x01, 50, 4}));
}

TEST_F(SelectTest, NegotiatedTargetGoesBySelectAndTransferWithTheCdbLoaded) {
    // A settled agreement, here period code 3 with offset 8, means no SDTR is offered.
    adapter.TargetSync[2] = {SYNC_SETTLED, 3, 8, 0};
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 1, SCSIOP_READ, SRB_FLAGS_DATA_IN, 4096);
    srb->Cdb[1] = 0xFF;
    // A 12-byte CDB with Cdb[1] at 0xFF. The expected log writes the twelve bytes as W03 through
    // W0E, with that byte appearing as 3F.
    srb->CdbLength = 12;
    for (UCHAR i = 2; i < 12; i++) {
        srb->Cdb[i] = i;
    }
    HbaStartIo(&adapter, srb);
    EXPECT_EQ(host.log(),
              (Log{"lun 0:2:1=yes", "S=01",    "W11=38", "W15=42", "W0F=01", "W00=0C", "W03=28",
                   "W04=3F",        "W05=02",  "W06=03", "W07=04", "W08=05", "W09=06", "W0A=07",
                   "W0B=08",        "W0C=09",  "W0D=0A", "W0E=0B", "W16=80", "S=01",   "W12=00",
                   "W+13=00",       "W+14=00", "W10=00", "W18=08"}));
    EXPECT_EQ(copy(adapter.MessageIndex), 1) << "the controller sends the IDENTIFY";
    EXPECT_EQ(adapter.ActiveFlags & ACTIVE_SDTR_MASK, 0u);
}

// INQUIRY never offers SDTR: MessageCount 1 leaves only the IDENTIFY byte queued.
TEST_F(SelectTest, InquiryAndSynchDisabledRequestsNeverOfferSdtr) {
    PSCSI_REQUEST_BLOCK inquiry = request("inq", 2, 1, SCSIOP_INQUIRY, SRB_FLAGS_DATA_IN, 36);
    HbaStartIo(&adapter, inquiry);
    EXPECT_EQ(copy(adapter.MessageCount), 1);
    EXPECT_EQ(host.log({"W18"}), (Log{"W18=08"}));

    // The bus is set free again, because the inquiry left the adapter selecting.
    adapter.BusState = BUS_FREE;
    // TargetSync[2] has no flags set and offset 7. Only SRB_FLAGS_DISABLE_SYNCH_TRANSFER keeps
    // this read from offering SDTR.
    adapter.TargetSync[2] = {0, 5, 7, 1};
    PSCSI_REQUEST_BLOCK plain =
        request("rd", 2, 1, SCSIOP_READ, SRB_FLAGS_DATA_IN | SRB_FLAGS_DISABLE_SYNCH_TRANSFER, 8);
    HbaStartIo(&adapter, plain);
    EXPECT_EQ(copy(adapter.MessageCount), 1);
    EXPECT_EQ(copy(adapter.TargetSync[2].SyncOffset), 7) << "the entry is left as it was";
}

// A request to a target (period code 2, offset as the case says) ends with a status byte; the
// next request to it offers SDTR where the target may have lost the agreement: after CHECK
// CONDITION from a synchronous target, whatever the next request is, asynchronous where that
// request or target must not go synchronous.
struct DoubtCase {
    const char* name;
    UCHAR syncFlags;
    UCHAR syncOffset;
    UCHAR scsiStatus;
    UCHAR nextOpcode;
    ULONG nextFlags;
    std::optional<UCHAR> offered;  // the REQ/ACK offset of the SDTR offered, if any
    bool stillInDoubt;             // the request after it negotiates again too
};

// Runs the doubt test once for each DoubtCase. SelectTest supplies unit 2:1.
class AgreementDoubtTest : public SelectTest, public ::testing::WithParamInterface<DoubtCase> {};

TEST_P(AgreementDoubtTest, NextRequestNegotiates) {
    const DoubtCase& c = GetParam();
    // The period is set to SYNC_PERIOD_ASYNC, so only the offset separates a synchronous target
    // from an asynchronous one.
    adapter.TargetSync[2] = {c.syncFlags, SYNC_PERIOD_ASYNC, c.syncOffset, 0};
    PSCSI_REQUEST_BLOCK done = request("rd", 2, 1, SCSIOP_READ, SRB_FLAGS_DATA_IN, 512);
    unit->ActiveSrb = done;
    // With no bytes moved, no length and status marked received, HbaCompleteRequest finishes the
    // request with the case's SCSI status.
    unit->MaxBytesMoved = 0;
    done->DataTransferLength = 0;
    unit->LuFlags = LU_STATUS_RECEIVED;
    done->ScsiStatus = c.scsiStatus;
    adapter.ActiveLuExtension = unit;
    HbaCompleteRequest(&adapter);
    EXPECT_NE(adapter.TargetSync[2].SyncFlags & SYNC_ATTENTION_MET, 0) << "met from now on";
    EXPECT_EQ(copy(unit->ActiveSrb), nullptr);

    // The follow-up goes to the same unit, so its selection reads the TargetSync[2] entry that
    // completion just updated.
    PSCSI_REQUEST_BLOCK next = request("next", 2, 1, c.nextOpcode, c.nextFlags, 36);
    HbaStartIo(&adapter, next);
    // An offered value of 0 is still an SDTR message, asking for offset 0, which is asynchronous.
    // std::nullopt means IDENTIFY alone.
    const std::vector<UCHAR> expected =
        c.offered ? std::vector<UCHAR>{0xC1, 0x01, 0x03, 0x01, 50, *c.offered}
                  : std::vector<UCHAR>{0xC1};
    EXPECT_EQ(queued(), expected);
    EXPECT_EQ((adapter.ActiveFlags & ACTIVE_SDTR_SENT) != 0, c.offered.has_value());
    EXPECT_EQ((adapter.TargetSync[2].SyncFlags & SYNC_IN_DOUBT) != 0, c.stillInDoubt);
    if (c.offered) {
        EXPECT_EQ(copy(adapter.TargetSync[2].SyncOffset), 0) << "asynchronous until answered";
    }
}

// Check condition (0x02) from a target at offset 8 brings an offer of 12, even when the next
// request is REQUEST SENSE (0x03) or INQUIRY. A synch-disabled next request offers 0 and stays in
// doubt. A never-offer target offers 0 and is cleared. Check condition at offset 0, busy (0x08)
// and good (0x00) offer nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, AgreementDoubtTest,
    ::testing::Values(
        DoubtCase{"CheckConditionFromSynchronousTarget", SYNC_SETTLED | SYNC_ATTENTION_MET, 8, 0x02,
                  SCSIOP_READ, SRB_FLAGS_DATA_IN, 12, false},
        DoubtCase{"RequestSenseAfterIt", SYNC_SETTLED | SYNC_ATTENTION_MET, 8, 0x02, 0x03,
                  SRB_FLAGS_DATA_IN, 12, false},
        DoubtCase{"InquiryAfterIt", SYNC_SETTLED | SYNC_ATTENTION_MET, 8, 0x02, SCSIOP_INQUIRY,
                  SRB_FLAGS_DATA_IN, 12, false},
        DoubtCase{"SynchDisabledRequestAfterIt", SYNC_SETTLED | SYNC_ATTENTION_MET, 8, 0x02, 0x03,
                  SRB_FLAGS_DATA_IN | SRB_FLAGS_DISABLE_SYNCH_TRANSFER, 0, true},
        DoubtCase{"TargetNeverOfferedSynchronous",
                  SYNC_SETTLED | SYNC_NEVER_OFFER | SYNC_ATTENTION_MET, 8, 0x02, SCSIOP_READ,
                  SRB_FLAGS_DATA_IN, 0, false},
        DoubtCase{"CheckConditionFromAsynchronousTarget", SYNC_SETTLED | SYNC_ATTENTION_MET, 0,
                  0x02, SCSIOP_READ, SRB_FLAGS_DATA_IN, std::nullopt, false},
        DoubtCase{"BusyFromSynchronousTarget", SYNC_SETTLED | SYNC_ATTENTION_MET, 8, 0x08,
                  SCSIOP_READ, SRB_FLAGS_DATA_IN, std::nullopt, false},
        DoubtCase{"GoodFromSynchronousTarget", SYNC_SETTLED | SYNC_ATTENTION_MET, 8, 0x00,
                  SCSIOP_READ, SRB_FLAGS_DATA_IN, std::nullopt, false},
        // The UNIT ATTENTION of our own reset: every agreement since was made after it.
        DoubtCase{"UnitAttentionOfOurOwnReset", SYNC_SETTLED, 8, 0x02, SCSIOP_READ,
                  SRB_FLAGS_DATA_IN, std::nullopt, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SelectTest, DataOutInPlainModeHandsTheDataToSystemDmaFirst) {
    // A settled target without an offset keeps the request on the plain path, without SDTR.
    adapter.TargetSync[2].SyncFlags = SYNC_SETTLED;
    PSCSI_REQUEST_BLOCK srb = request("wr", 2, 1, SCSIOP_WRITE, SRB_FLAGS_DATA_OUT, 1024);
    HbaStartIo(&adapter, srb);
    // In plain mode the data is mapped for system DMA, and the controller is set up (BC=01) before
    // any W18 write. The select-and-transfer command is kept back in DeferredCommand, to be issued
    // later.
    EXPECT_EQ(host.log({"W15", "W18", "iomap", "BC"}),
              (Log{"W15=02", "iomap wr len=1024", "BC=01"}));
    EXPECT_EQ(copy(adapter.DeferredCommand), CMD_SELECT_ATN_TRANSFER);
    EXPECT_EQ(adapter.ActiveFlags & ACTIVE_TRANSFER_MASK, ULONG{ACTIVE_TRANSFER_MASK});

    // No disconnection: selected at once, no DMA.
    adapter.BusState = BUS_FREE;
    // The first write is left mid-selection. Clearing the bus state and the flags lets the second
    // write start from idle.
    adapter.ActiveFlags = 0;
    // This assignment also clears OPTION_ADVANCED_CHIP.
    adapter.OptionFlags = OPTION_NO_DISCONNECT;
    host.clearLog();
    HbaStartIo(&adapter, request("wr2", 2, 1, SCSIOP_WRITE, SRB_FLAGS_DATA_OUT, 1024));
    // With disconnection off, W18=09 is written at once and nothing is mapped for DMA.
    EXPECT_EQ(host.log({"W18", "iomap"}), (Log{"W18=09"}));
    EXPECT_EQ(copy(adapter.MessageBuffer[0]), 0x81) << "IDENTIFY without disconnect privilege";
}

// With both direction flags the first data phase decides: nothing is handed to a data path
// with the selection, which goes out with a count of 0.
TEST_F(SelectTest, BothDirectionsStartNoTransferWithTheSelection) {
    // The write carries both direction flags and 1024 bytes, yet the count registers are zeroed.
    // No transfer flag is set, and both flags stay on the request.
    adapter.TargetSync[2].SyncFlags = SYNC_SETTLED;
    PSCSI_REQUEST_BLOCK srb =
        request("both", 2, 1, SCSIOP_WRITE, SRB_FLAGS_UNSPECIFIED_DIRECTION, 1024);
    HbaStartIo(&adapter, srb);
    EXPECT_EQ(host.log({"W12", "W+13", "W+14", "W18", "iomap", "BC"}),
              (Log{"W12=00", "W+13=00", "W+14=00", "W18=08"}));
    EXPECT_EQ(adapter.ActiveFlags & ACTIVE_TRANSFER_MASK, 0u);
    EXPECT_EQ(srb->SrbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION,
              ULONG{SRB_FLAGS_UNSPECIFIED_DIRECTION});
}

TEST_F(SelectTest, RequestWithoutDirectionHasNoLength) {
    adapter.TargetSync[2].SyncFlags = SYNC_SETTLED;
    // Opcode 0x00 with no direction flag: the 100-byte length is cleared to 0, both on the request
    // and in the unit's saved length.
    PSCSI_REQUEST_BLOCK srb = request("tur", 2, 1, 0x00, 0, 100);
    HbaStartIo(&adapter, srb);
    EXPECT_EQ(srb->DataTransferLength, 0u);
    EXPECT_EQ(copy(unit->SavedDataLength), 0u);
}

TEST_F(SelectTest, SynchronousValueByBoard) {
    // Target 2 is mapped to 5, and the adapter is in window mode. The expected log has W65=AC and
    // W15=45, and no W11 write.
    adapter.TargetIdMap[2] = 5;
    adapter.TargetSync[2] = {SYNC_SETTLED, 2, 12, 1};
    adapter.AdapterMode = ADAPTER_MODE_WINDOW;
    HbaStartIo(&adapter, request("a", 2, 1, SCSIOP_READ, SRB_FLAGS_DATA_IN, 512));
    EXPECT_EQ(host.log({"W11", "W65", "W15"}), (Log{"W65=AC", "W15=45"}));

    adapter.BusState = BUS_FREE;
    adapter.AdapterMode = ADAPTER_MODE_FIFO;
    // A FIFO-mode board with target 3 unsettled selects without SDTR. The target's flags become
    // SYNC_NEVER_OFFER.
    adapter.TargetSync[3] = {0, 2, 0, 0};
    host.addUnit(3, 0);
    host.clearLog();
    HbaStartIo(&adapter, request("b", 3, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 512));
    EXPECT_EQ(host.log({"W11", "W6", "W18"}), (Log{"W11=20", "W18=08"}));
    EXPECT_EQ(copy(adapter.TargetSync[3].SyncFlags), SYNC_NEVER_OFFER)
        << "FIFO boards never negotiate";
}

TEST_F(SelectTest, SelectionNotStartedMarksNothingInProgress) {
    // The auxiliary status reads AUX_INT at the first check, so the selection is not started: only
    // S=80 is logged and no register is written.
    host.aux().queue = {AUX_INT};
    PSCSI_REQUEST_BLOCK srb = request("rd", 2, 1, SCSIOP_READ, SRB_FLAGS_DATA_IN, 512);
    HbaStartIo(&adapter, srb);
    EXPECT_EQ(host.log({"W", "S"}), (Log{"S=80"}));
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_FREE});
    // The request stays pending while the bus stays free, and the SDTR and NOP flags stay clear.
    EXPECT_EQ(copy(adapter.PendingSrb), srb);
    EXPECT_EQ(adapter.ActiveFlags & (ACTIVE_SDTR_SENT | ACTIVE_NOP_ONCE), 0u);

    adapter.ActiveFlags = 0;
    // A busy bus stops a message request the same way. The reset stays pending without the
    // message-request flags.
    host.aux().queue = {AUX_BSY};
    PSCSI_REQUEST_BLOCK reset = message("rst", SRB_FUNCTION_RESET_DEVICE, 2, 1);
    HbaStartIo(&adapter, reset);
    EXPECT_EQ(copy(adapter.PendingSrb), reset);
    EXPECT_EQ(adapter.ActiveFlags & (ACTIVE_MESSAGE_REQUEST | ACTIVE_MESSAGES_ONLY), 0u);
}

TEST_F(SelectTest, DataEngineTimeoutDuringSelectionLeavesNothingStarted) {
    adapter.AdapterMode = ADAPTER_MODE_FIFO;
    // FIFO mode with programmed I/O through the port at PORT_FIFO.
    adapter.PioDataPort = host.ioBasePointer() + PORT_FIFO;
    PSCSI_REQUEST_BLOCK srb = request("wr", 2, 1, SCSIOP_WRITE, SRB_FLAGS_DATA_OUT, 512);
    // The FIFO never reports ready or stopped.
    host.reg(REG_FIFO_STATUS).value = 0;
    // The FIFO status is pinned to 0, so the wait for ready or stopped can only time out.
    host.readOnly(REG_FIFO_STATUS);
    HbaStartIo(&adapter, srb);
    // The timeout resets first and asks for the next request before the write ends with 14. The
    // bus is free, nothing is pending and no active flag is left.
    EXPECT_EQ(host.log({"complete", "next", "reset"}), (Log{"reset", "next", "complete wr=14"}));
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_FREE});
    EXPECT_EQ(copy(adapter.PendingSrb), nullptr);
    EXPECT_EQ(copy(adapter.ActiveFlags), 0u);
}

// Two LUNs on target 2, at LUNs 1 and 4, so the tests can show which one a message request
// affects.
class MessageRequestTest : public EngineTest {
  protected:
    MessageRequestTest() {
        unit = host.addUnit(2, 1);
        other = host.addUnit(2, 4);
    }
    PHW_LU_EXTENSION unit;
    PHW_LU_EXTENSION other;
};

TEST_F(MessageRequestTest, AbortOfAnotherRequestFailsAtOnce) {
    PSCSI_REQUEST_BLOCK active = request("act", 2, 1, SCSIOP_READ);
    unit->ActiveSrb = active;
    PSCSI_REQUEST_BLOCK abort = message("abt", SRB_FUNCTION_ABORT_COMMAND, 2, 1);
    // The abort names a request other than the unit's active one. It fails with 03 at once, and no
    // message request is set on the unit.
    abort->NextSrb = request("gone", 2, 1, SCSIOP_READ);
    HbaStartIo(&adapter, abort);
    EXPECT_EQ(host.log({"complete", "next"}), (Log{"complete abt=03", "next"}));
    EXPECT_EQ(copy(unit->MessageSrb), nullptr);
}

TEST_F(MessageRequestTest, AbortSendsIdentifyAndAbortThenEndsBothInOrder) {
    PSCSI_REQUEST_BLOCK active = request("act", 2, 1, SCSIOP_READ);
    unit->ActiveSrb = active;
    PSCSI_REQUEST_BLOCK abort = message("abt", SRB_FUNCTION_ABORT_COMMAND, 2, 1);
    abort->NextSrb = active;
    HbaStartIo(&adapter, abort);
    // When the abort names the active request, IDENTIFY and ABORT are queued, and W18=06 starts
    // the selection.
    EXPECT_EQ(queued(), (std::vector<UCHAR>{0xC1, MSG_ABORT}));
    EXPECT_EQ(host.log({"W18"}), (Log{"W18=06"}));
    EXPECT_EQ(adapter.ActiveFlags & 0x30u, 0x30u);

    // On success the aborted request ends first with 02, then the abort with 01. Both slots on the
    // unit are cleared.
    HbaCompleteMessageSrb(&adapter, SRB_STATUS_SUCCESS);
    EXPECT_EQ(host.log({"complete"}), (Log{"complete act=02", "complete abt=01"}));
    EXPECT_EQ(copy(unit->ActiveSrb), nullptr);
    EXPECT_EQ(copy(unit->MessageSrb), nullptr);
    EXPECT_EQ(adapter.ActiveFlags & ACTIVE_MESSAGE_REQUEST, 0u);
}

TEST_F(MessageRequestTest, AbortWhoseRequestEndedWhileHeldReleasesTheHold) {
    PSCSI_REQUEST_BLOCK active = request("act", 2, 1, SCSIOP_READ);
    unit->ActiveSrb = active;
    PSCSI_REQUEST_BLOCK abort = message("abt", SRB_FUNCTION_ABORT_COMMAND, 2, 1);
    abort->NextSrb = active;
    // With the bus connected to another target, the abort is held as pending instead of selecting.
    adapter.BusState = BUS_CONNECTED;  // another target is connected: the abort is held
    HbaStartIo(&adapter, abort);
    EXPECT_EQ(copy(adapter.PendingSrb), abort);

    unit->ActiveSrb = nullptr;  // the request ended meanwhile
    adapter.ActiveLuExtension = other;
    // The disconnect of the other LUN frees the bus. The held abort finds its request gone and
    // ends with 03, and the pending slot and the ACTIVE_PENDING flag are cleared.
    interrupt(STATUS_DISCONNECTED, PHASE_DISCONNECTED_IN_SEQUENCE);
    EXPECT_EQ(host.log({"complete", "next"}), (Log{"complete abt=03", "next"}));
    EXPECT_EQ(copy(adapter.PendingSrb), nullptr);
    EXPECT_EQ(adapter.ActiveFlags & ACTIVE_PENDING, 0u);
    EXPECT_EQ(copy(unit->MessageSrb), nullptr);

    // No later bus free or reset hands it back again.
    interrupt(STATUS_DISCONNECTED, PHASE_DISCONNECTED_IN_SEQUENCE);
    // A second bus free and HbaCompleteAll must not complete the abort again: the host still
    // records one completion.
    HbaCompleteAll(&adapter);
    EXPECT_EQ(host.completions().size(), 1u);
}

TEST_F(MessageRequestTest, DeviceResetEndsEveryLunOfTheTargetFirst) {
    PSCSI_REQUEST_BLOCK a = request("a", 2, 1, SCSIOP_READ);
    PSCSI_REQUEST_BLOCK b = request("b", 2, 4, SCSIOP_READ);
    unit->ActiveSrb = a;
    other->ActiveSrb = b;
    PSCSI_REQUEST_BLOCK reset = message("rst", SRB_FUNCTION_RESET_DEVICE, 2, 1);
    HbaStartIo(&adapter, reset);
    EXPECT_EQ(queued(), (std::vector<UCHAR>{0xC1, MSG_BUS_DEVICE_RESET}));
    // The bus free after the reset message ends both LUNs' requests with 0E, in LUN order, before
    // the reset itself completes with 01.
    interrupt(STATUS_DISCONNECTED, 0);
    EXPECT_EQ(host.log({"complete"}), (Log{"complete a=0E", "complete b=0E", "complete rst=01"}));
    EXPECT_TRUE(host.errors().empty()) << "a bus free after the message is announced";
}

TEST_F(MessageRequestTest, RejectedMessageEndsOnlyTheMessageRequest) {
    PSCSI_REQUEST_BLOCK a = request("a", 2, 1, SCSIOP_READ);
    unit->ActiveSrb = a;
    unit->MessageSrb = message("rst", SRB_FUNCTION_RESET_DEVICE, 2, 1);
    adapter.ActiveLuExtension = unit;
    adapter.ActiveFlags = ACTIVE_MESSAGE_REQUEST;
    // A rejected message ends only the reset request, with 0D; the unit's active read is kept.
    HbaCompleteMessageSrb(&adapter, SRB_STATUS_MESSAGE_REJECTED);
    EXPECT_EQ(host.log({"complete"}), (Log{"complete rst=0D"}));
    EXPECT_EQ(copy(unit->ActiveSrb), a);
}

}  // namespace
}  // namespace cbus::test
