// Message-in handling, synchronous negotiation, and request completion with device snooping.
#include <tuple>

#include "tests/unit/engine_fixture.h"

namespace cbus::test {
namespace {

using Log = std::vector<std::string>;
using Bytes = std::vector<UCHAR>;

// Fixture for message-in handling: unit 2:0 with a connected 64-byte read named "rd", in
// BUS_MESSAGE_IN.
class MessageTest : public EngineTest {
  protected:
    MessageTest() {
        // These limits are what a target's SDTR is lowered to: a request for period 12 and offset
        // 20 is answered with 25 and 12.
        HbaSettings.MinSyncPeriod = 25;
        HbaSettings.MaxSyncOffset = 12;
        unit = host.addUnit(2, 0);
        srb = request("rd", 2, 0, SCSIOP_READ, SRB_FLAGS_DATA_IN, 64);
        connect(srb, BUS_MESSAGE_IN);
    }
    PHW_LU_EXTENSION unit;
    PSCSI_REQUEST_BLOCK srb;
};

struct RejectCase {
    const char* name;
    Bytes message;
    ULONG flags;
};

class RejectTest : public MessageTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RejectTest, AnsweredWithMessageReject) {
    setMessage(GetParam().message);
    adapter.ActiveFlags = GetParam().flags;
    // TRUE means a reply was queued for message-out. Here it is the single MESSAGE REJECT byte,
    // and the bus state turns to BUS_MESSAGE_EXCHANGE.
    EXPECT_EQ(HbaMessageIn(&adapter), TRUE);
    EXPECT_EQ(queued(), (Bytes{MSG_MESSAGE_REJECT}));
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_MESSAGE_EXCHANGE});
}

// Extended messages run 0x01, length, code, then arguments. A length of 0 is refused at once, and
// one declaring 9 bytes is refused at its seventh byte instead of being waited for. A
// modify-data-pointer of +65 overruns the 64-byte request, and 0xFFFFFFF0 (-16) moves before its
// start, so both are refused.
INSTANTIATE_TEST_SUITE_P(
    Messages, RejectTest,
    ::testing::Values(RejectCase{"LinkedComplete", {0x0A}, 0},
                      RejectCase{"LinkedCompleteFlag", {0x0B}, 0}, RejectCase{"Abort", {0x06}, 0},
                      RejectCase{"Identify", {0x80}, 0},
                      RejectCase{"AfterCommandComplete", {0x02}, ACTIVE_MESSAGES_ONLY},
                      RejectCase{"ExtendedLengthZero", {0x01, 0x00}, 0},
                      RejectCase{"ExtendedCutAtSeven", {0x01, 0x09, 0x01, 1, 2, 3, 4}, 0},
                      RejectCase{"UnknownExtended", {0x01, 0x02, 0x02, 0x00}, 0},
                      RejectCase{"SdtrWrongLength", {0x01, 0x02, 0x01, 0x19}, 0},
                      RejectCase{"ModifyBeyondTheData", {0x01, 0x05, 0x00, 0, 0, 0, 65}, 0},
                      RejectCase{
                          "ModifyBeforeTheStart", {0x01, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xF0}, 0}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(MessageTest, ExtendedMessageWaitsForItsLength) {
    setMessage({0x01});
    EXPECT_EQ(HbaMessageIn(&adapter), FALSE);
    // A length byte of 3 means three more bytes, five in all, so four bytes are still incomplete.
    // There is no reply, and the bus stays BUS_CONNECTED.
    setMessage({0x01, 0x03, 0x01, 0x19});
    EXPECT_EQ(HbaMessageIn(&adapter), FALSE);
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_CONNECTED});
    setMessage({0x01, 0x05, 0x00, 0, 0, 0});
    EXPECT_EQ(HbaMessageIn(&adapter), FALSE);
    EXPECT_EQ(copy(adapter.MessageCount), 6) << "kept for the next byte";
}

TEST_F(MessageTest, PointerMessages) {
    PUCHAR start = adapter.CurrentDataPointer;
    adapter.CurrentDataPointer = start + 32;
    adapter.CurrentDataLength = 32;
    // Save data pointer copies the current pointer, start+32 here, into the unit, and no reply
    // follows.
    setMessage({MSG_SAVE_DATA_POINTER});
    EXPECT_EQ(HbaMessageIn(&adapter), FALSE);
    EXPECT_EQ(copy(unit->SavedDataPointer), start + 32);

    setMessage({0x01, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xF0});  // -16
    // Modify by -16 moves the pointer from start+32 to start+16 and grows the remaining length by
    // the same 16, from 32 to 48.
    EXPECT_EQ(HbaMessageIn(&adapter), FALSE);
    EXPECT_EQ(copy(adapter.CurrentDataPointer), start + 16);
    EXPECT_EQ(copy(adapter.CurrentDataLength), 48u);

    setMessage({MSG_RESTORE_POINTERS});
    // Restore pointers brings back the saved start+32 with its remaining length of 32, undoing the
    // modify.
    EXPECT_EQ(HbaMessageIn(&adapter), FALSE);
    EXPECT_EQ(copy(adapter.CurrentDataPointer), start + 32);
    EXPECT_EQ(copy(adapter.CurrentDataLength), 32u);
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_CONNECTED});
}

TEST_F(MessageTest, ModifyDataPointerWithoutAnExecuteRequestIsRejected) {
    // With no execute request, only an abort message request, a modify-data-pointer has no data to
    // move. It is refused and the pointer stays put.
    unit->ActiveSrb = nullptr;
    unit->MessageSrb = message("abt", SRB_FUNCTION_ABORT_COMMAND, 2, 0);
    PUCHAR before = adapter.CurrentDataPointer;
    setMessage({0x01, 0x05, 0x00, 0, 0, 0, 4});
    EXPECT_EQ(HbaMessageIn(&adapter), TRUE);
    EXPECT_EQ(queued(), (Bytes{MSG_MESSAGE_REJECT}));
    EXPECT_EQ(copy(adapter.CurrentDataPointer), before);
}

TEST_F(MessageTest, CommandCompleteAndDisconnectAnnounceBusFree) {
    unit->LuFlags = LU_STATUS_RECEIVED;
    unit->MaxBytesMoved = 64;
    setMessage({MSG_COMMAND_COMPLETE});
    // With status already received, command complete finishes the request once, clears ActiveSrb
    // and moves to BUS_LEAVING without a reply.
    EXPECT_EQ(HbaMessageIn(&adapter), FALSE);
    EXPECT_EQ(host.log({"complete"}), (Log{"complete rd=01"}));
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_LEAVING});
    EXPECT_EQ(copy(unit->ActiveSrb), nullptr);

    setMessage({MSG_DISCONNECT});
    adapter.ActiveFlags = 0;
    EXPECT_EQ(HbaMessageIn(&adapter), FALSE);
    // After a disconnect, ActiveFlags is exactly ACTIVE_MESSAGES_ONLY, the state in which
    // RejectTest sees byte 0x02 refused.
    EXPECT_EQ(copy(adapter.ActiveFlags), ULONG{ACTIVE_MESSAGES_ONLY});
}

TEST_F(MessageTest, WdtrIsAnsweredWithEightBits) {
    setMessage({0x01, 0x02, 0x03, 0x02});
    EXPECT_EQ(HbaMessageIn(&adapter), TRUE);
    // The answer repeats the WDTR header with width byte 0, the eight-bit setting, in place of the
    // 0x02 asked for.
    EXPECT_EQ(queued(), (Bytes{0x01, 0x02, 0x03, 0x00}));
}

// A width agreement ends the synchronous one (the target drops it too): the target is
// asynchronous at once, in the registers as well, and is offered SDTR again next time; a target
// never to be offered SDTR keeps that mark.
TEST_F(MessageTest, WdtrEndsTheSynchronousAgreement) {
    adapter.AdapterMode = ADAPTER_MODE_WINDOW;
    // Window mode also writes a per-target register at 0x60 plus the TargetIdMap entry, so 0x64
    // here, before register 0x11.
    adapter.TargetIdMap[2] = 4;
    // The entry holds the flags, period code, offset and fast bit; here it is a settled agreement
    // of period code 2 and offset 8.
    adapter.TargetSync[2] = {SYNC_SETTLED, 2, 8, 0};
    setMessage({0x01, 0x02, 0x03, 0x01});
    EXPECT_EQ(HbaMessageIn(&adapter), TRUE);
    EXPECT_EQ(copy(adapter.TargetSync[2].SyncFlags), 0);
    EXPECT_EQ(copy(adapter.TargetSync[2].SyncOffset), 0);
    EXPECT_EQ(copy(adapter.TargetSync[2].SyncPeriod), SYNC_PERIOD_ASYNC);
    EXPECT_EQ(host.log({"W"}), (Log{"W64=20", "W11=20"}));

    // SYNC_SETTLED is dropped so that SDTR is offered again, but SYNC_NEVER_OFFER survives the
    // width agreement.
    adapter.TargetSync[2] = {SYNC_SETTLED | SYNC_NEVER_OFFER, 2, 0, 0};
    setMessage({0x01, 0x02, 0x03, 0x01});
    HbaMessageIn(&adapter);
    EXPECT_EQ(copy(adapter.TargetSync[2].SyncFlags), SYNC_NEVER_OFFER);
}

struct SdtrCase {
    const char* name;
    bool ours;  // a reply to the adapter's SDTR
    UCHAR period, offset;
    bool accepted;
    Bytes answer;  // queued when the target started it
    TARGET_SYNC entry;
    Log writes;
};

class SdtrTest : public MessageTest, public ::testing::WithParamInterface<SdtrCase> {};

TEST_P(SdtrTest, AgreedSettingsAndRegister) {
    const SdtrCase& c = GetParam();
    // ACTIVE_SDTR_SENT marks the incoming SDTR as the reply to the adapter's own; without it, the
    // target started the negotiation.
    adapter.ActiveFlags = c.ours ? ACTIVE_SDTR_SENT | ACTIVE_NOP_ONCE : 0;
    setMessage({0x01, 0x03, 0x01, c.period, c.offset});
    BOOLEAN reply = HbaMessageIn(&adapter);
    const TARGET_SYNC& e = adapter.TargetSync[2];
    EXPECT_EQ((Bytes{e.SyncFlags, e.SyncPeriod, e.SyncOffset, e.SyncFast}),
              (Bytes{c.entry.SyncFlags, c.entry.SyncPeriod, c.entry.SyncOffset, c.entry.SyncFast}));
    EXPECT_EQ(host.log({"W"}), c.writes);
    // There are three outcomes. A refusal queues MESSAGE REJECT. An accepted reply to our SDTR
    // ends the negotiation without an answer. An accepted target SDTR is answered and stays
    // ACTIVE_SDTR_ANSWERED until the target's next message.
    if (!c.accepted) {
        EXPECT_EQ(queued(), (Bytes{MSG_MESSAGE_REJECT}));
    } else if (c.ours) {
        EXPECT_EQ(reply, FALSE);
        EXPECT_EQ(adapter.ActiveFlags & ACTIVE_SDTR_MASK, 0u);
    } else {
        EXPECT_EQ(reply, TRUE);
        EXPECT_EQ(queued(), c.answer);
        EXPECT_EQ(adapter.ActiveFlags & ACTIVE_SDTR_MASK, ULONG{ACTIVE_SDTR_ANSWERED});
    }
}

// In these cases the register byte is 0x80 for the fast bit, plus the period code times 0x10, plus
// the offset. Period 25 with offset 12 gives 0x80+0x20+0x0C = 0xAC, 50 gives code 2, 75 gives code
// 3, and 150 with offset 4 gives code 6 and 0x64. Our reply beyond the limits is refused rather
// than lowered, and period 151 is past the longest one taken. A target-started entry keeps flags 0
// until the target accepts the answer.
INSTANTIATE_TEST_SUITE_P(
    Answers, SdtrTest,
    ::testing::Values(
        SdtrCase{"TargetsLoweredToOurLimits",
                 false,
                 12,
                 20,
                 true,
                 {1, 3, 1, 25, 12},
                 {0, 2, 12, 1},
                 {"W11=AC"}},
        SdtrCase{
            "ReplyBeyondOurLimits", true, 12, 20, false, {}, {SYNC_SETTLED, 2, 0, 0}, {"W11=20"}},
        SdtrCase{"ReplyAccepted", true, 50, 8, true, {}, {SYNC_SETTLED, 2, 8, 0}, {"W11=28"}},
        SdtrCase{"Period75", true, 75, 8, true, {}, {SYNC_SETTLED, 3, 8, 0}, {"W11=38"}},
        SdtrCase{"Period150", false, 150, 4, true, {1, 3, 1, 150, 4}, {0, 6, 4, 0}, {"W11=64"}},
        SdtrCase{"Period151Refused", false, 151, 4, false, {}, {SYNC_SETTLED, 2, 0, 0}, {"W11=20"}},
        // Written all the same: an agreement made before must not stay loaded.
        SdtrCase{"OffsetZeroIsAsynchronous",
                 true,
                 10,
                 0,
                 true,
                 {},
                 {SYNC_SETTLED, 2, 0, 0},
                 {"W11=20"}}),
    [](const auto& param) { return std::string(param.param.name); });

// An agreement (period code 2, offset 8) is loaded when the negotiation ends without one: the
// target goes asynchronous, and so must the entry and the registers, on either kind of board.
struct EndCase {
    const char* name;
    ULONG activeFlags;
    Bytes message;
    ULONG srbFlags;
    UCHAR syncFlags;  // of the entry afterwards
};

class AgreementEndTest : public MessageTest,
                         public ::testing::WithParamInterface<std::tuple<bool, EndCase>> {};

TEST_P(AgreementEndTest, LeavesEntryAndRegistersAsynchronous) {
    const auto& [window, c] = GetParam();
    if (window) {
        adapter.AdapterMode = ADAPTER_MODE_WINDOW;
        adapter.TargetIdMap[2] = 4;
    }
    adapter.TargetSync[2] = {SYNC_SETTLED, 2, 8, 0};
    adapter.ActiveFlags = c.activeFlags;
    // The flag is added to the fixture's read request; the request's other flags are kept.
    srb->SrbFlags |= c.srbFlags;
    setMessage(c.message);
    HbaMessageIn(&adapter);
    const TARGET_SYNC& e = adapter.TargetSync[2];
    // However the negotiation ended, the period and offset go back to asynchronous; only the flags
    // differ. A refused SDTR keeps SYNC_SETTLED, and a MESSAGE REJECT of our SDTR or our answer
    // adds SYNC_NEVER_OFFER. A target SDTR refused because synchronous transfer is disabled leaves
    // 0, so SDTR is offered again.
    EXPECT_EQ((Bytes{e.SyncFlags, e.SyncPeriod, e.SyncOffset, e.SyncFast}),
              (Bytes{c.syncFlags, SYNC_PERIOD_ASYNC, 0, 0}));
    EXPECT_EQ(host.log({"W"}), window ? (Log{"W64=20", "W11=20"}) : (Log{"W11=20"}));
    EXPECT_EQ(adapter.ActiveFlags & ACTIVE_SDTR_MASK, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, AgreementEndTest,
    ::testing::Combine(
        ::testing::Bool(),
        ::testing::Values(
            EndCase{"TargetsSdtrRefused", 0, {0x01, 0x03, 0x01, 151, 4}, 0, SYNC_SETTLED},
            EndCase{"TargetsSdtrWhileSynchronousIsDisabled",
                    0,
                    {0x01, 0x03, 0x01, 25, 8},
                    SRB_FLAGS_DISABLE_SYNCH_TRANSFER,
                    0},
            EndCase{"OurAnswerRejected",
                    ACTIVE_SDTR_ANSWERED,
                    {MSG_MESSAGE_REJECT},
                    0,
                    SYNC_SETTLED | SYNC_NEVER_OFFER},
            EndCase{"OurSdtrRejected",
                    ACTIVE_SDTR_SENT,
                    {MSG_MESSAGE_REJECT},
                    0,
                    SYNC_SETTLED | SYNC_NEVER_OFFER},
            // Our SDTR for a request that disables synchronous transfer offered offset 0: a
            // reply that raises it is refused, not taken.
            EndCase{"ReplyAboveOurAsynchronousOffer",
                    ACTIVE_SDTR_SENT,
                    {0x01, 0x03, 0x01, 50, 4},
                    SRB_FLAGS_DISABLE_SYNCH_TRANSFER,
                    SYNC_SETTLED})),
    [](const auto& param) {
        // Test names join the board kind and the case name, as in "WindowOurSdtrRejected".
        return std::string(std::get<0>(param.param) ? "Window" : "Plain") +
               std::get<1>(param.param).name;
    });

TEST_F(MessageTest, SdtrInWindowModeWritesBothRegisters) {
    adapter.AdapterMode = ADAPTER_MODE_WINDOW;
    adapter.TargetIdMap[2] = 4;
    setMessage({0x01, 0x03, 0x01, 25, 8});
    HbaMessageIn(&adapter);
    // Period 25 with offset 8 gives 0xA8 (fast bit, period code 2, offset 8). It is loaded into
    // register 0x64 for mapped ID 4 and into register 0x11.
    EXPECT_EQ(host.log({"W"}), (Log{"W64=A8", "W11=A8"}));
}

TEST_F(MessageTest, TargetSdtrRejectedWhenTheRequestDisablesSynchronous) {
    // The target's SDTR is refused outright, and the entry's offset stays 0.
    srb->SrbFlags |= SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
    setMessage({0x01, 0x03, 0x01, 25, 8});
    EXPECT_EQ(HbaMessageIn(&adapter), TRUE);
    EXPECT_EQ(queued(), (Bytes{MSG_MESSAGE_REJECT}));
    EXPECT_EQ(copy(adapter.TargetSync[2].SyncOffset), 0);
}

TEST_F(MessageTest, MessageRejectOfOurSdtrLeavesTheTargetAsynchronousForGood) {
    adapter.ActiveFlags = ACTIVE_SDTR_SENT;
    setMessage({MSG_MESSAGE_REJECT});
    // No reply is queued and the bus stays connected. SYNC_NEVER_OFFER marks target 2 as never to
    // be offered SDTR again.
    EXPECT_EQ(HbaMessageIn(&adapter), FALSE);
    EXPECT_EQ(copy(adapter.TargetSync[2].SyncFlags), SYNC_SETTLED | SYNC_NEVER_OFFER);
    EXPECT_EQ(copy(adapter.BusState), ULONG{BUS_CONNECTED});
}

TEST_F(MessageTest, SdtrDuringAMessageRequestReachesItsTarget) {
    unit->ActiveSrb = nullptr;
    PHW_LU_EXTENSION resetUnit = host.addUnit(5, 0);
    resetUnit->MessageSrb = message("rst", SRB_FUNCTION_RESET_DEVICE, 5, 0);
    adapter.ActiveLuExtension = resetUnit;
    adapter.TargetIdMap[5] = 3;
    // The agreement follows adapter.TargetId, 5, and not unit 2, which has no active request.
    // Window mode writes it to register 0x60+3 = 0x63.
    adapter.TargetId = 5;  // as the selection left it
    adapter.AdapterMode = ADAPTER_MODE_WINDOW;
    setMessage({0x01, 0x03, 0x01, 25, 8});
    EXPECT_EQ(HbaMessageIn(&adapter), TRUE);
    EXPECT_EQ(copy(adapter.TargetSync[5].SyncOffset), 8);
    EXPECT_EQ(copy(adapter.TargetSync[2].SyncOffset), 0);
    EXPECT_EQ(host.log({"W"}), (Log{"W63=A8", "W11=A8"}));
}

TEST_F(MessageTest, TargetSilentAfterOurAnswerAcceptsIt) {
    adapter.ActiveFlags = ACTIVE_SDTR_ANSWERED;
    // A message other than a reject after our answer counts as the target accepting it:
    // SYNC_SETTLED is set and the SDTR flags are cleared.
    setMessage({MSG_SAVE_DATA_POINTER});
    HbaMessageIn(&adapter);
    EXPECT_EQ(copy(adapter.TargetSync[2].SyncFlags), SYNC_SETTLED);
    EXPECT_EQ(adapter.ActiveFlags & ACTIVE_SDTR_MASK, 0u);
}

TEST_F(MessageTest, LoadSyncOrder) {
    adapter.TargetSync[2] = {SYNC_SETTLED, 3, 8, 0};
    // With period code 3 and offset 8, register 0x11 gets 0x38, followed by commands 0x02 and 0x03
    // to register 0x18. With FALSE in FIFO mode, the asynchronous 0x20 is loaded and only command
    // 0x03 follows.
    HbaLoadSync(&adapter, TRUE, TRUE);
    EXPECT_EQ(host.log({"W"}), (Log{"W11=38", "W18=02", "W18=03"}));
    host.clearLog();
    adapter.AdapterMode = ADAPTER_MODE_FIFO;
    HbaLoadSync(&adapter, FALSE, TRUE);
    EXPECT_EQ(host.log({"W"}), (Log{"W11=20", "W18=03"}));
}

// Fixture for HbaCompleteRequest on unit 2:3. It checks the status mapping and what completion
// learns from the data moved: device type, byte mode and burst size.
class CompleteTest : public EngineTest {
  protected:
    CompleteTest() { unit = host.addUnit(2, 3); }

    // Completes a good request of Opcode to unit 2:3 with the data, Moved bytes of it moved.
    PSCSI_REQUEST_BLOCK complete(UCHAR opcode, Bytes data, ULONG length, ULONG moved,
                                 UCHAR lun = 3) {
        PSCSI_REQUEST_BLOCK srb = request("r", 2, lun, opcode, SRB_FLAGS_DATA_IN, length);
        std::copy(data.begin(), data.end(), bufferOf(srb).begin());
        PHW_LU_EXTENSION u = connect(srb);
        u->LuFlags = LU_STATUS_RECEIVED;
        // Moved may be less than Length, and completion looks only at the first Moved bytes of the
        // buffer.
        u->MaxBytesMoved = moved;
        HbaCompleteRequest(&adapter);
        return srb;
    }

    // Builds 36 bytes of inquiry data padded with spaces, with the type in byte 0 and the product
    // string from byte 16. The terminator is not copied, so the string must fit in bytes 16 to 35.
    static Bytes inquiry(UCHAR type, const char* product) {
        Bytes data(36, ' ');
        data[0] = type;
        for (size_t i = 0; product[i] != 0; i++) {
            data[16 + i] = static_cast<UCHAR>(product[i]);
        }
        return data;
    }

    PHW_LU_EXTENSION unit;
};

TEST_F(CompleteTest, StatusAndLength) {
    struct Case {
        UCHAR scsiStatus;
        bool statusReceived;
        ULONG moved;
        UCHAR srbStatus;
    };
    // Status 0x00 and 0x04 both succeed when all 64 bytes moved, and 0x02 is an error. A good
    // status with only 10 of 64 bytes moved reports SRB_STATUS_DATA_OVERRUN. No status byte at all
    // is a phase sequence failure.
    for (Case c :
         {Case{0x00, true, 64, SRB_STATUS_SUCCESS}, Case{0x04, true, 64, SRB_STATUS_SUCCESS},
          Case{0x02, true, 10, SRB_STATUS_ERROR}, Case{0x00, true, 10, SRB_STATUS_DATA_OVERRUN},
          Case{0x00, false, 64, SRB_STATUS_PHASE_SEQUENCE_FAILURE}}) {
        PSCSI_REQUEST_BLOCK srb = request("r", 2, 3, SCSIOP_READ, SRB_FLAGS_DATA_IN, 64);
        connect(srb);
        srb->ScsiStatus = c.scsiStatus;
        unit->LuFlags = c.statusReceived ? LU_STATUS_RECEIVED : 0;
        unit->MaxBytesMoved = c.moved;
        unit->SelectionRetries = 1;
        // Each completion sets DataTransferLength to the bytes moved and clears the unit's
        // request, flags and retries, so the same unit can take the next case.
        HbaCompleteRequest(&adapter);
        EXPECT_EQ(srb->SrbStatus, c.srbStatus) << int(c.scsiStatus);
        EXPECT_EQ(srb->DataTransferLength, c.moved);
        EXPECT_EQ(copy(unit->ActiveSrb), nullptr);
        EXPECT_EQ(copy(unit->LuFlags), 0);
        EXPECT_EQ(copy(unit->SelectionRetries), 0u);
    }
    // Only the missing-status case writes an error-log entry.
    EXPECT_EQ(errorIds(), (std::vector<ULONG>{ERROR_ID_NO_STATUS_BYTE}));
}

TEST_F(CompleteTest, InquirySnooping) {
    // The quirk product string at LUN 3 marks that LUN not present, both in the returned data and
    // in DeviceType. Moving 36 of 255 bytes also reports SRB_STATUS_DATA_OVERRUN.
    PSCSI_REQUEST_BLOCK srb = complete(SCSIOP_INQUIRY, inquiry(5, "CD-ROM QV-72T-X"), 255, 36);
    EXPECT_EQ(bufferOf(srb)[0], DEVICE_NOT_PRESENT) << "phantom LUN of the quirk drive";
    EXPECT_EQ(copy(adapter.DeviceType[2][3]), DEVICE_NOT_PRESENT);
    EXPECT_EQ(srb->DataTransferLength, 36u);
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_DATA_OVERRUN);

    srb = complete(SCSIOP_INQUIRY, inquiry(5, "CD-ROM QV-72T"), 36, 36, 0);
    EXPECT_EQ(bufferOf(srb)[0], 5) << "LUN 0 is the drive";

    // With CdrOption set, type 4 is rewritten as DEVICE_CDROM in the data and in DeviceType.
    HbaSettings.CdrOption = 1;
    srb = complete(SCSIOP_INQUIRY, inquiry(4, "WORM"), 36, 36);
    EXPECT_EQ(bufferOf(srb)[0], DEVICE_CDROM);
    EXPECT_EQ(copy(adapter.DeviceType[2][3]), DEVICE_CDROM);

    complete(SCSIOP_INQUIRY, inquiry(DEVICE_SCANNER, "SCAN"), 36, 36);
    // The scanner is marked byte-mode, which keeps its transfers off the window path that
    // WindowPathTest checks.
    EXPECT_EQ(HbaSettings.ByteModeTable[2][3], 1);
}

TEST_F(CompleteTest, SnoopingReadsOnlyMovedBytes) {
    // The product identification was not moved: no quirk, but the type byte was.
    PSCSI_REQUEST_BLOCK srb = complete(SCSIOP_INQUIRY, inquiry(5, "CD-ROM QV-72T"), 36, 20);
    EXPECT_EQ(bufferOf(srb)[0], 5);
    EXPECT_EQ(copy(adapter.DeviceType[2][3]), 5);

    // Nothing moved: nothing learned, nothing written.
    srb = complete(SCSIOP_INQUIRY, inquiry(4, "X"), 36, 0);
    EXPECT_EQ(copy(adapter.DeviceType[2][3]), 5);
    EXPECT_EQ(bufferOf(srb)[0], 4);

    // A saved pointer part-way through does not shift the positions read.
    srb = request("cap", 2, 3, SCSIOP_READ_CAPACITY, SRB_FLAGS_DATA_IN, 8);
    bufferOf(srb) = {0, 0, 0, 0, 0, 0, 0x02, 0x00};
    // Reassigning the vector can reallocate it, so DataBuffer is pointed at its data again before
    // connecting.
    srb->DataBuffer = bufferOf(srb).data();
    PHW_LU_EXTENSION u = connect(srb);
    // Bytes 6 and 7 give a block length of 0x0200 = 512, read from the buffer's start even though
    // the saved pointer is 4 bytes in.
    u->SavedDataPointer += 4;
    u->LuFlags = LU_STATUS_RECEIVED;
    u->MaxBytesMoved = 8;
    HbaCompleteRequest(&adapter);
    EXPECT_EQ(copy(adapter.BurstSize[2][3]), 512u);

    // Block length 0x0800 would give 2048, but with 7 of 8 bytes moved the low byte is missing, so
    // the burst stays 512.
    complete(SCSIOP_READ_CAPACITY, {0, 0, 0, 0, 0, 0, 0x08, 0x00}, 8, 7);
    EXPECT_EQ(copy(adapter.BurstSize[2][3]), 512u) << "byte 7 was not moved";
}

TEST_F(CompleteTest, BlockLengthSnooping) {
    struct Case {
        UCHAR type;
        UCHAR opcode;
        Bytes data;
        ULONG burst;
    };
    // MODE SENSE(6) data with a block descriptor length of 8 in byte 3 and a block length of
    // 0x000800 = 2048 in bytes 9 to 11.
    const Bytes mode2048 = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x08, 0x00};
    // From READ CAPACITY, 2048 on type 5 and 4096 on type 0 both give 2048, while 65536, 514 and a
    // not-present unit give 256. MODE SENSE changes the burst only for type 5.
    for (Case c :
         {Case{5, SCSIOP_READ_CAPACITY, {0, 0, 0, 0, 0, 0, 0x08, 0x00}, 2048},
          Case{0, SCSIOP_READ_CAPACITY, {0, 0, 0, 0, 0, 0, 0x10, 0x00}, 2048},
          Case{0, SCSIOP_READ_CAPACITY, {0, 0, 0, 0, 0, 1, 0x00, 0x00}, 256},
          Case{0, SCSIOP_READ_CAPACITY, {0, 0, 0, 0, 0, 0, 0x02, 0x02}, 256},
          Case{DEVICE_NOT_PRESENT, SCSIOP_READ_CAPACITY, {0, 0, 0, 0, 0, 0, 2, 0}, 256},
          Case{5, SCSIOP_MODE_SENSE6, mode2048, 2048}, Case{0, SCSIOP_MODE_SENSE6, mode2048, 256},
          Case{4, SCSIOP_MODE_SENSE6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 256}}) {
        // Reset for each case, so no result carries over from the previous case.
        adapter.BurstSize[2][3] = BURST_SIZE_DEFAULT;
        adapter.DeviceType[2][3] = c.type;
        complete(c.opcode, c.data, static_cast<ULONG>(c.data.size()),
                 static_cast<ULONG>(c.data.size()));
        EXPECT_EQ(copy(adapter.BurstSize[2][3]), c.burst) << int(c.type) << " " << int(c.opcode);
    }

    HbaSettings.BurstSizeOption = 1024;
    adapter.DeviceType[2][3] = 5;
    complete(SCSIOP_READ_CAPACITY, {0, 0, 0, 0, 0, 0, 0x08, 0x00}, 8, 8);
    // With BurstSizeOption set, the size is fixed and completion leaves it alone; 256 is the value
    // the last loop case left.
    EXPECT_EQ(copy(adapter.BurstSize[2][3]), 256u) << "a fixed burst size is never changed";
}

TEST_F(CompleteTest, PrefixMatch) {
    const UCHAR data[] = "CD-ROM QV-72T rev";
    // The match is case-sensitive and anchored at the start of the data, and an empty prefix
    // matches.
    EXPECT_TRUE(HbaPrefixMatch(data, "CD-ROM QV-72T"));
    EXPECT_TRUE(HbaPrefixMatch(data, ""));
    EXPECT_FALSE(HbaPrefixMatch(data, "cd-rom"));
}

}  // namespace
}  // namespace cbus::test
