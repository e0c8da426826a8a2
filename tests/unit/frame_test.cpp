// DriverEntry's registration, the image loader's fresh settings, and error-log entries.
#include <cstddef>

#include "tests/support/driver_fixture.h"

namespace cbus::test {
namespace {

using FrameTest = DriverTest;

// Registration is checked field by field against the record the host captured. Each callback must
// point at its Hba routine, each size must match its packed record, and every unused optional
// field must be zero, FALSE or null.
TEST_F(FrameTest, DriverEntryRegistersTheMiniport) {
    // Only the addresses of these two locals matter. Because they are distinct, they show that
    // each argument reaches the port driver in its own position and is not swapped.
    int driverObject = 0, registryPath = 0;
    host.initializeResult = 0;
    ULONG result = port::loadDriverImage(&driverObject, &registryPath);

    EXPECT_EQ(result, 0u);
    ASSERT_TRUE(host.registration.has_value());
    const HW_INITIALIZATION_DATA& init = *host.registration;
    EXPECT_EQ(host.initializeArgument1, &driverObject);
    EXPECT_EQ(host.initializeArgument2, &registryPath);
    EXPECT_EQ(host.registrationContext, nullptr);

    EXPECT_EQ(init.HwInitializationDataSize, sizeof(HW_INITIALIZATION_DATA));
    EXPECT_EQ(init.AdapterInterfaceType, CBus);
    EXPECT_EQ(init.HwInitialize, &HbaInitialize);
    EXPECT_EQ(init.HwStartIo, &HbaStartIo);
    EXPECT_EQ(init.HwInterrupt, &HbaInterrupt);
    EXPECT_EQ(init.HwFindAdapter, &HbaFindAdapter);
    EXPECT_EQ(init.HwResetBus, &HbaResetBus);
    EXPECT_EQ(init.HwDmaStarted, &HbaDmaStarted);
    EXPECT_EQ(init.HwAdapterState, &HbaAdapterState);
    EXPECT_EQ(init.DeviceExtensionSize, sizeof(HW_DEVICE_EXTENSION));
    EXPECT_EQ(init.SpecificLuExtensionSize, sizeof(HW_LU_EXTENSION));
    EXPECT_EQ(init.SrbExtensionSize, 0u);
    EXPECT_EQ(init.NumberOfAccessRanges, 6u);
    EXPECT_EQ(init.MapBuffers, TRUE);
    EXPECT_EQ(init.NeedPhysicalAddresses, FALSE);
    EXPECT_EQ(init.TaggedQueuing, FALSE);
    EXPECT_EQ(init.AutoRequestSense, FALSE);
    EXPECT_EQ(init.MultipleRequestPerLu, FALSE);
    EXPECT_EQ(init.ReceiveEvent, FALSE);
    EXPECT_EQ(init.VendorIdLength, 0);
    EXPECT_EQ(init.VendorId, nullptr);
    EXPECT_EQ(init.DeviceIdLength, 0);
    EXPECT_EQ(init.DeviceId, nullptr);
    EXPECT_EQ(init.Reserved, nullptr);

    // Nothing but the registration happens at load time: no port, no mapping, no stall.
    EXPECT_EQ(host.log(), std::vector<std::string>{"initialize"});
}

// The loop feeds one zero status and three nonzero ones, some with the top bit set, and expects
// each back bit for bit: the driver neither tests nor maps the port driver's result. Null
// arguments are enough because only the status is checked.
TEST_F(FrameTest, DriverEntryReturnsThePortDriversStatusUnchanged) {
    for (ULONG status : {0x00000000u, 0xC0000001u, 0xC000000Eu, 0x80000005u}) {
        host.initializeResult = status;
        EXPECT_EQ(port::loadDriverImage(nullptr, nullptr), status);
    }
}

TEST_F(FrameTest, RecordsArePackedAtTheSizesRegistered) {
    // Byte-packed: each record's size is the sum of its fields' widths.
    const size_t p = sizeof(void*);
    // On a 64-bit build this is 2 + 8 + 4 + 4 + 8 + 8 + 4 + 1 = 39 bytes, and on 32-bit it is 27.
    // Any padding between fields would make the size larger.
    EXPECT_EQ(sizeof(HW_LU_EXTENSION), 2 + p + 4 + 4 + p + p + 4 + 1);
    EXPECT_EQ(offsetof(HW_DEVICE_EXTENSION, CommandPhase), 4 + 4 + p + 4 + 4);
    // On 64-bit this is 24 + 6 + 7 = 37, which puts a pointer at an odd offset; only a packed
    // record allows that.
    EXPECT_EQ(offsetof(HW_DEVICE_EXTENSION, CurrentDataPointer), 4 + 4 + p + 4 + 4 + 6 + 7);
    // The last field is one byte and the record ends right after it, so there is no tail padding.
    EXPECT_EQ(sizeof(HW_DEVICE_EXTENSION), offsetof(HW_DEVICE_EXTENSION, SavedDestinationId) + 1);
    // TargetSync is eight four-byte entries, and TargetId follows it directly, 32 bytes from the
    // table's start.
    EXPECT_EQ(offsetof(HW_DEVICE_EXTENSION, TargetId),
              offsetof(HW_DEVICE_EXTENSION, TargetSync) + 8 * 4);
}

// Each seeded field gets a value that differs from its load-time default, so any setting the load
// fails to restore shows as a mismatch. The three interface settings are not seeded and are
// checked only for their defaults.
TEST_F(FrameTest, LoadingTheImageRestoresEveryDriverWideSetting) {
    HbaSettings.ClockDivisor = 2;
    HbaSettings.SelectionTimeout = 7;
    HbaSettings.MaxSyncOffset = 1;
    HbaSettings.MinSyncPeriod = 25;
    HbaSettings.InterruptVectorSetting = 255;
    HbaSettings.ParityCheckEnabled = 0;
    // This is the table's last cell; if it is cleared, the reset reaches the table's end.
    HbaSettings.ByteModeTable[7][7] = 1;
    HbaSettings.CdrOption = 1;
    HbaSettings.BurstSizeOption = 512;
    HbaSettings.BoardDmaChannel = 3;
    HbaSettings.BoardPortBase = 0xCC0;
    HbaSettings.BoardInterruptLevel = 12;
    HbaSettings.BlockMoveUsable = FALSE;

    // The returned status is not needed here; only the settings after the load are checked.
    port::loadDriverImage(nullptr, nullptr);

    EXPECT_EQ(HbaSettings.ClockDivisor, 0u);
    EXPECT_EQ(HbaSettings.SelectionTimeout, 128u);
    EXPECT_EQ(HbaSettings.MaxSyncOffset, 12);
    EXPECT_EQ(HbaSettings.MinSyncPeriod, 50);
    EXPECT_EQ(HbaSettings.InterruptVectorSetting, 13u);
    EXPECT_EQ(HbaSettings.InterfaceTypeSetting, static_cast<ULONG>(CBus));
    EXPECT_EQ(HbaSettings.DmaWidthSetting, static_cast<ULONG>(Width8Bits));
    EXPECT_EQ(HbaSettings.DmaSpeedSetting, static_cast<ULONG>(Compatible));
    EXPECT_EQ(HbaSettings.ParityCheckEnabled, 1u);
    EXPECT_EQ(HbaSettings.ByteModeTable[7][7], 0);
    EXPECT_EQ(HbaSettings.CdrOption, 0u);
    EXPECT_EQ(HbaSettings.BurstSizeOption, 0u);
    EXPECT_EQ(HbaSettings.BoardDmaChannel, 0u);
    EXPECT_EQ(HbaSettings.BoardPortBase, 0u);
    EXPECT_EQ(HbaSettings.BoardInterruptLevel, 0u);
    EXPECT_EQ(HbaSettings.BlockMoveUsable, TRUE);
}

// A loader standing for a port driver without a usable block move says so before DriverEntry;
// the next load starts fresh again.
TEST_F(FrameTest, LoaderWithoutTheBlockMoveClearsItBeforeDriverEntry) {
    // The option holds for this one load only. The next load without it sets BlockMoveUsable back
    // to TRUE, so the flag does not carry over.
    port::loadDriverImage(nullptr, nullptr, {.blockMoveUsable = false});
    EXPECT_EQ(HbaSettings.BlockMoveUsable, FALSE);
    port::loadDriverImage(nullptr, nullptr);
    EXPECT_EQ(HbaSettings.BlockMoveUsable, TRUE);
}

TEST_F(FrameTest, ConstantTextsOfTheDriver) {
    EXPECT_STREQ(HbaQuirkProductId, "CD-ROM QV-72T");
    // The signature is compared as exactly eight bytes rather than up to a terminator, so the
    // check holds whether or not one follows it.
    EXPECT_EQ(std::string(HbaIoctlSignature, 8), "DOZIZAVA");
    EXPECT_STREQ(HbaKeywordDiscon, "/discon");
    EXPECT_STREQ(HbaKeywordNodisc, "/nodisc");
    EXPECT_STREQ(HbaKeywordAsync, "/async");
    EXPECT_STREQ(HbaKeywordFifomax, "/fifomax");
    EXPECT_STREQ(HbaKeywordSmitmin, "/smitmin");
    EXPECT_STREQ(HbaKeywordCdr, "/cdr");
}

// Which request an error-log entry names.
struct LogCase {
    const char* name;
    bool unitConnected;
    bool unitHasActive;
    bool unitHasMessage;
    // Whether the adapter holds a third request, on another unit, in PendingSrb.
    bool pending;
    // The single "log" entry expected: the named request, then path:target:lun, then the code and
    // the id.
    const char* expected;
};

class ErrorLogTest : public DriverTest, public ::testing::WithParamInterface<LogCase> {};

// Precedence, traced through the cases: a connected unit names its ActiveSrb, else its MessageSrb,
// else nothing, even when a request is held. With no unit connected, the held PendingSrb is named
// even though the unit has an ActiveSrb. An entry that names nothing reports the adapter's
// InitiatorId as its target, with lun 0.
TEST_P(ErrorLogTest, NamesTheRequestTheFailureBelongsTo) {
    const LogCase& c = GetParam();
    SCSI_REQUEST_BLOCK active = makeSrb(3, 1, 0x28, SRB_FLAGS_DATA_IN);
    SCSI_REQUEST_BLOCK message = makeSrb(3, 1, 0, 0);
    SCSI_REQUEST_BLOCK held = makeSrb(5, 2, 0x00, 0);
    // Path 0 on every request, so each expected entry starts with "0:".
    active.PathId = message.PathId = held.PathId = 0;
    host.name(&active, "active");
    host.name(&message, "message");
    host.name(&held, "held");

    // This is the target an entry shows when it names no request (0:7:0).
    adapter.InitiatorId = 7;
    PHW_LU_EXTENSION unit = host.addUnit(3, 1);
    if (c.unitConnected) {
        adapter.ActiveLuExtension = unit;
    }
    unit->ActiveSrb = c.unitHasActive ? &active : nullptr;
    unit->MessageSrb = c.unitHasMessage ? &message : nullptr;
    adapter.PendingSrb = c.pending ? &held : nullptr;

    // SP_BUS_TIME_OUT appears as code=4 and ERROR_ID_TRANSFER_INFO_TIMEOUT as id=21 in every
    // expected entry.
    HbaLogError(&adapter, SP_BUS_TIME_OUT, ERROR_ID_TRANSFER_INFO_TIMEOUT);

    EXPECT_EQ(host.log({"log"}), std::vector<std::string>{c.expected});
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ErrorLogTest,
    ::testing::Values(
        LogCase{"ConnectedExecute", true, true, true, true, "log active 0:3:1 code=4 id=21"},
        LogCase{"ConnectedMessageOnly", true, false, true, true, "log message 0:3:1 code=4 id=21"},
        // A connected unit with nothing: no request, even when another is held.
        LogCase{"ConnectedNothing", true, false, false, true, "log none 0:7:0 code=4 id=21"},
        LogCase{"HeldOnly", false, true, false, true, "log held 0:5:2 code=4 id=21"},
        LogCase{"Nothing", false, false, false, false, "log none 0:7:0 code=4 id=21"}),
    [](const auto& p) { return std::string(p.param.name); });

// Two entries are recorded in call order, each with its code and unique id unchanged (ids 1 and 20
// here). With no request to name, the target id is the adapter's InitiatorId, 6.
TEST_F(FrameTest, ErrorLogPassesCodeAndIdThrough) {
    adapter.InitiatorId = 6;
    HbaLogError(&adapter, SP_INTERNAL_ADAPTER_ERROR, ERROR_ID_INTERRUPT_LIMIT);
    HbaLogError(&adapter, SP_PROTOCOL_ERROR, ERROR_ID_NO_STATUS_BYTE);
    ASSERT_EQ(host.errors().size(), 2u);
    EXPECT_EQ(host.errors()[0].errorCode, static_cast<ULONG>(SP_INTERNAL_ADAPTER_ERROR));
    EXPECT_EQ(host.errors()[0].uniqueId, 1u);
    EXPECT_EQ(host.errors()[1].errorCode, static_cast<ULONG>(SP_PROTOCOL_ERROR));
    EXPECT_EQ(host.errors()[1].uniqueId, 20u);
    EXPECT_EQ(host.errors()[1].targetId, 6);
}

}  // namespace
}  // namespace cbus::test
