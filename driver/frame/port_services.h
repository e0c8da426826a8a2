// The port driver as the miniport sees it: the records it shares with the port driver, the
// status, function and flag values, and the services it calls. Our own declarations, written from
// the published names and fields; only what this miniport uses is declared.
#ifndef CBUS_DRIVER_FRAME_PORT_SERVICES_H
#define CBUS_DRIVER_FRAME_PORT_SERVICES_H

#include <stddef.h>
#include <stdint.h>

// The real platform is 32-bit x86: services are __stdcall, ScsiPortNotification (variadic) is
// __cdecl, and DriverEntry and every routine the miniport registers are __stdcall. 8-byte results
// (SCSI_PHYSICAL_ADDRESS) come back in EDX:EAX, so 32-bit builds use -freg-struct-return. Elsewhere
// the macros are empty so that the host build is unaffected.
#if defined(__i386__)
#define HBA_STDCALL __attribute__((stdcall))
// Variadic ScsiPortNotification must be cdecl: the caller removes the arguments, because the
// callee cannot know how many were passed.
#define HBA_CDECL __attribute__((cdecl))
#else
#define HBA_STDCALL
#define HBA_CDECL
#endif

typedef void VOID;
typedef void* PVOID;
typedef char CHAR;
typedef char* PCHAR;
typedef uint8_t UCHAR;
typedef uint8_t* PUCHAR;
typedef uint16_t USHORT;
typedef uint16_t* PUSHORT;
// ULONG and LONG are pinned to 32 bits on every host. A 24-bit transfer count such as 0xFFFFFF
// therefore fits with room to spare, and the field layout does not grow with the host's long.
typedef uint32_t ULONG;
typedef uint32_t* PULONG;
typedef int32_t LONG;
// BOOLEAN is one byte, so each flag in the packed records and in HW_INITIALIZATION_DATA takes a
// single byte.
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;

#define TRUE 1
#define FALSE 0

// The halves in u and the 64-bit QuadPart share storage. On little-endian x86, LowPart overlays
// the low four bytes of QuadPart, so an address below 4 GB has HighPart 0.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    int64_t QuadPart;
} LARGE_INTEGER;
typedef LARGE_INTEGER SCSI_PHYSICAL_ADDRESS;
typedef SCSI_PHYSICAL_ADDRESS* PSCSI_PHYSICAL_ADDRESS;

// The interface values are numbered explicitly because they cross into the port driver, for
// example as ScsiPortGetDeviceBase's BusType, as plain numbers that must match its own.
typedef enum _INTERFACE_TYPE {
    Internal = 0,
    Isa = 1,
    Eisa = 2,
    MicroChannel = 3,
    TurboChannel = 4,
    PCIBus = 5,
    VMEBus = 6,
    NuBus = 7,
    PCMCIABus = 8,
    CBus = 9,
    MPIBus = 10,
    MPSABus = 11,
} INTERFACE_TYPE;

typedef enum _KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 } KINTERRUPT_MODE;

typedef enum _DMA_WIDTH { Width8Bits = 0, Width16Bits = 1, Width32Bits = 2 } DMA_WIDTH;

typedef enum _DMA_SPEED { Compatible = 0, TypeA = 1, TypeB = 2, TypeC = 3 } DMA_SPEED;

// These are the first arguments of ScsiPortNotification. The count and types of the arguments that
// follow depend on the value chosen.
typedef enum _SCSI_NOTIFICATION_TYPE {
    RequestComplete = 0,
    NextRequest = 1,
    NextLuRequest = 2,
    ResetDetected = 3,
    CallDisableInterrupts = 4,
    CallEnableInterrupts = 5,
    RequestTimerCall = 6,
} SCSI_NOTIFICATION_TYPE;

// SCSI_REQUEST_BLOCK

typedef struct _SCSI_REQUEST_BLOCK {
    USHORT Length;
    // Function selects one of the SRB_FUNCTION_* values below. SrbStatus takes an SRB_STATUS_*
    // code, and ScsiStatus the status byte a target returned.
    UCHAR Function;
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR QueueTag;
    UCHAR QueueAction;
    // CdbLength says how many of the 16 Cdb bytes are valid; 6 for a READ6 at operation code 0x08,
    // for example.
    UCHAR CdbLength;
    UCHAR SenseInfoBufferLength;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    ULONG QueueSortKey;
    UCHAR Cdb[16];
} SCSI_REQUEST_BLOCK, *PSCSI_REQUEST_BLOCK;

#define SRB_FUNCTION_EXECUTE_SCSI 0x00
#define SRB_FUNCTION_CLAIM_DEVICE 0x01
#define SRB_FUNCTION_IO_CONTROL 0x02
#define SRB_FUNCTION_RECEIVE_EVENT 0x03
#define SRB_FUNCTION_RELEASE_QUEUE 0x04
#define SRB_FUNCTION_ATTACH_DEVICE 0x05
#define SRB_FUNCTION_RELEASE_DEVICE 0x06
#define SRB_FUNCTION_SHUTDOWN 0x07
#define SRB_FUNCTION_FLUSH 0x08
#define SRB_FUNCTION_ABORT_COMMAND 0x10
#define SRB_FUNCTION_RELEASE_RECOVERY 0x11
#define SRB_FUNCTION_RESET_BUS 0x12
#define SRB_FUNCTION_RESET_DEVICE 0x13
#define SRB_FUNCTION_TERMINATE_IO 0x14
#define SRB_FUNCTION_FLUSH_QUEUE 0x15
#define SRB_FUNCTION_REMOVE_DEVICE 0x16

// The codes proper stay below 0x40. QUEUE_FROZEN (0x40) and AUTOSENSE_VALID (0x80) are flag bits
// that can be ORed onto a code, so 0x41 is SUCCESS with the queue frozen.
#define SRB_STATUS_PENDING 0x00
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ABORTED 0x02
#define SRB_STATUS_ABORT_FAILED 0x03
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_BUSY 0x05
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_INVALID_PATH_ID 0x07
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_TIMEOUT 0x09
#define SRB_STATUS_SELECTION_TIMEOUT 0x0A
#define SRB_STATUS_COMMAND_TIMEOUT 0x0B
#define SRB_STATUS_MESSAGE_REJECTED 0x0D
#define SRB_STATUS_BUS_RESET 0x0E
#define SRB_STATUS_PARITY_ERROR 0x0F
#define SRB_STATUS_REQUEST_SENSE_FAILED 0x10
#define SRB_STATUS_NO_HBA 0x11
#define SRB_STATUS_DATA_OVERRUN 0x12
#define SRB_STATUS_UNEXPECTED_BUS_FREE 0x13
#define SRB_STATUS_PHASE_SEQUENCE_FAILURE 0x14
#define SRB_STATUS_BAD_SRB_BLOCK_LENGTH 0x15
#define SRB_STATUS_REQUEST_FLUSHED 0x16
#define SRB_STATUS_INVALID_LUN 0x20
#define SRB_STATUS_INVALID_TARGET_ID 0x21
#define SRB_STATUS_BAD_FUNCTION 0x22
#define SRB_STATUS_ERROR_RECOVERY 0x23
#define SRB_STATUS_QUEUE_FROZEN 0x40
#define SRB_STATUS_AUTOSENSE_VALID 0x80

// The direction lives in two bits. DATA_IN alone (0x40) is a read and DATA_OUT alone (0x80) a
// write. Both together (0xC0) mean the direction is unspecified, and neither (0) means no data.
#define SRB_FLAGS_QUEUE_ACTION_ENABLE 0x00000002
#define SRB_FLAGS_DISABLE_DISCONNECT 0x00000004
#define SRB_FLAGS_DISABLE_SYNCH_TRANSFER 0x00000008
#define SRB_FLAGS_BYPASS_FROZEN_QUEUE 0x00000010
#define SRB_FLAGS_DISABLE_AUTOSENSE 0x00000020
#define SRB_FLAGS_DATA_IN 0x00000040
#define SRB_FLAGS_DATA_OUT 0x00000080
#define SRB_FLAGS_NO_DATA_TRANSFER 0x00000000
#define SRB_FLAGS_UNSPECIFIED_DIRECTION (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)

// The control request's header, followed in the same buffer by its data.
typedef struct _SRB_IO_CONTROL {
    // HeaderLength tells where the data begins after the header. Length gives the data's size, and
    // ReturnCode carries the outcome back.
    ULONG HeaderLength;
    // Signature is eight bytes with no terminator, the same size as HbaIoctlSignature.
    UCHAR Signature[8];
    ULONG Timeout;
    ULONG ControlCode;
    ULONG ReturnCode;
    ULONG Length;
} SRB_IO_CONTROL, *PSRB_IO_CONTROL;

// Configuration

typedef struct _ACCESS_RANGE {
    // RangeInMemory separates the memory window from I/O ports. In this driver, entry
    // ACCESS_RANGE_PORTS (0) is ports and entry ACCESS_RANGE_WINDOW (5) is the window.
    SCSI_PHYSICAL_ADDRESS RangeStart;
    ULONG RangeLength;
    BOOLEAN RangeInMemory;
} ACCESS_RANGE, *PACCESS_RANGE;

// The all-ones value marks a field the port driver left unset. DMA_CHANNEL_NONE in hba.h has the
// same value.
#define SP_UNINITIALIZED_VALUE ((ULONG)~0)

// The port driver hands this record to HbaFindAdapter, and the miniport writes back what it found.
// These include the interrupt level, the DMA channel, the access ranges and the transfer limits.
typedef struct _PORT_CONFIGURATION_INFORMATION {
    ULONG Length;
    ULONG SystemIoBusNumber;
    INTERFACE_TYPE AdapterInterfaceType;
    ULONG BusInterruptLevel;
    ULONG BusInterruptVector;
    KINTERRUPT_MODE InterruptMode;
    ULONG MaximumTransferLength;
    ULONG NumberOfPhysicalBreaks;
    ULONG DmaChannel;
    ULONG DmaPort;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG AlignmentMask;
    ULONG NumberOfAccessRanges;
    // AccessRanges points to an array of unknown bound. It is indexed as
    // (*ConfigInfo->AccessRanges)[i], with NumberOfAccessRanges giving the count.
    ACCESS_RANGE (*AccessRanges)[];
    PVOID Reserved;
    UCHAR NumberOfBuses;
    // InitiatorBusId holds one host SCSI id for each bus, up to NumberOfBuses; this driver keeps
    // its own id in InitiatorId.
    UCHAR InitiatorBusId[8];
    BOOLEAN ScatterGather;
    BOOLEAN Master;
    BOOLEAN CachesData;
    BOOLEAN AdapterScansDown;
    BOOLEAN AtdiskPrimaryClaimed;
    BOOLEAN AtdiskSecondaryClaimed;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN DemandMode;
    BOOLEAN MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    BOOLEAN ReceiveEvent;
    BOOLEAN RealModeInitialized;
    BOOLEAN BufferAccessScsiPortControlled;
    // MaximumNumberOfTargets bounds the target ids the port driver addresses; the driver's own
    // tables are sized by HBA_MAX_TARGETS (8).
    UCHAR MaximumNumberOfTargets;
    UCHAR ReservedUchars[2];
    ULONG SlotNumber;
    ULONG BusInterruptLevel2;
    ULONG BusInterruptVector2;
    KINTERRUPT_MODE InterruptMode2;
    ULONG DmaChannel2;
    ULONG DmaPort2;
    DMA_WIDTH DmaWidth2;
    DMA_SPEED DmaSpeed2;
} PORT_CONFIGURATION_INFORMATION, *PPORT_CONFIGURATION_INFORMATION;

// HbaFindAdapter returns one of these: found, not found, an error, or a configuration the board
// cannot use.
#define SP_RETURN_NOT_FOUND 0
#define SP_RETURN_FOUND 1
#define SP_RETURN_ERROR 2
#define SP_RETURN_BAD_CONFIG 3

// Error-log codes.
#define SP_BUS_PARITY_ERROR 0x0001
// These are the ErrorCode values for ScsiPortLogError. The UniqueId that goes with them comes from
// HBA_ERROR_ID and names the place that logged.
#define SP_UNEXPECTED_DISCONNECT 0x0002
#define SP_INVALID_RESELECTION 0x0003
#define SP_BUS_TIME_OUT 0x0004
#define SP_PROTOCOL_ERROR 0x0005
#define SP_INTERNAL_ADAPTER_ERROR 0x0006
#define SP_REQUEST_TIMEOUT 0x0007
#define SP_IRQ_NOT_RESPONDING 0x0008
#define SP_BAD_FW_WARNING 0x0009
#define SP_BAD_FW_ERROR 0x000A

// The routines a miniport registers.

typedef BOOLEAN(HBA_STDCALL* PHW_INITIALIZE)(PVOID DeviceExtension);
// Each registered routine is stdcall, so the callee pops its own arguments as the port driver
// expects. A mismatch would unbalance the stack on the first call.
typedef BOOLEAN(HBA_STDCALL* PHW_STARTIO)(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
typedef BOOLEAN(HBA_STDCALL* PHW_INTERRUPT)(PVOID DeviceExtension);
typedef ULONG(HBA_STDCALL* PHW_FIND_ADAPTER)(PVOID DeviceExtension, PVOID HwContext,
                                             PVOID BusInformation, PCHAR ArgumentString,
                                             PPORT_CONFIGURATION_INFORMATION ConfigInfo,
                                             PBOOLEAN Again);
typedef BOOLEAN(HBA_STDCALL* PHW_RESET_BUS)(PVOID DeviceExtension, ULONG PathId);
typedef VOID(HBA_STDCALL* PHW_DMA_STARTED)(PVOID DeviceExtension);
typedef BOOLEAN(HBA_STDCALL* PHW_ADAPTER_STATE)(PVOID DeviceExtension, PVOID Context,
                                                BOOLEAN SaveState);

typedef struct _HW_INITIALIZATION_DATA {
    // HwInitializationDataSize carries the record's own size so the port driver can tell which
    // layout it was given.
    ULONG HwInitializationDataSize;
    INTERFACE_TYPE AdapterInterfaceType;
    PHW_INITIALIZE HwInitialize;
    PHW_STARTIO HwStartIo;
    PHW_INTERRUPT HwInterrupt;
    PHW_FIND_ADAPTER HwFindAdapter;
    PHW_RESET_BUS HwResetBus;
    PHW_DMA_STARTED HwDmaStarted;
    PHW_ADAPTER_STATE HwAdapterState;
    // DeviceExtensionSize and SpecificLuExtensionSize tell the port driver how much to allocate
    // for HW_DEVICE_EXTENSION and HW_LU_EXTENSION. hba.h fixes their 32-bit sizes at 445 and 27.
    ULONG DeviceExtensionSize;
    ULONG SpecificLuExtensionSize;
    ULONG SrbExtensionSize;
    ULONG NumberOfAccessRanges;
    PVOID Reserved;
    BOOLEAN MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    BOOLEAN ReceiveEvent;
    USHORT VendorIdLength;
    PVOID VendorId;
    USHORT ReservedUshort;
    USHORT DeviceIdLength;
    PVOID DeviceId;
} HW_INITIALIZATION_DATA, *PHW_INITIALIZATION_DATA;

// The services. The platform defines them; each forwards to the port host bound at the time.

#ifdef __cplusplus
extern "C" {
#endif

// DriverEntry passes its two arguments through to this call, together with the filled
// HW_INITIALIZATION_DATA.
ULONG HBA_STDCALL ScsiPortInitialize(PVOID Argument1, PVOID Argument2,
                                     PHW_INITIALIZATION_DATA HwInitializationData, PVOID HwContext);

// RequestComplete takes the request as third argument; NextRequest and ResetDetected none.
VOID HBA_CDECL ScsiPortNotification(SCSI_NOTIFICATION_TYPE NotificationType,
                                    PVOID HwDeviceExtension, ...);

// The result is the unit record the port driver allocated for that path, target and lun. Its size
// is SpecificLuExtensionSize.
PVOID HBA_STDCALL ScsiPortGetLogicalUnit(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId,
                                         UCHAR Lun);

VOID HBA_STDCALL ScsiPortLogError(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, UCHAR PathId,
                                  UCHAR TargetId, UCHAR Lun, ULONG ErrorCode, ULONG UniqueId);

// After this mapping, the port driver calls the registered HwDmaStarted. ACTIVE_DEFERRED keeps
// DeferredCommand waiting until then.
VOID HBA_STDCALL ScsiPortIoMapTransfer(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb,
                                       PVOID LogicalAddress, ULONG Length);

VOID HBA_STDCALL ScsiPortFlushDma(PVOID HwDeviceExtension);

// The buffer forms read or write the same port Count times and advance only the buffer, which
// suits a FIFO data port.
UCHAR HBA_STDCALL ScsiPortReadPortUchar(PUCHAR Port);
VOID HBA_STDCALL ScsiPortWritePortUchar(PUCHAR Port, UCHAR Value);
VOID HBA_STDCALL ScsiPortReadPortBufferUchar(PUCHAR Port, PUCHAR Buffer, ULONG Count);
VOID HBA_STDCALL ScsiPortWritePortBufferUchar(PUCHAR Port, PUCHAR Buffer, ULONG Count);

// Memory-space access (the memory window and the firmware data area). The addresses are those
// that ScsiPortGetDeviceBase returned for memory space; only these services accept them.
UCHAR HBA_STDCALL ScsiPortReadRegisterUchar(PUCHAR Register);
// These take only addresses that ScsiPortGetDeviceBase returned for memory space, such as
// WindowData.
USHORT HBA_STDCALL ScsiPortReadRegisterUshort(PUSHORT Register);
ULONG HBA_STDCALL ScsiPortReadRegisterUlong(PULONG Register);
VOID HBA_STDCALL ScsiPortWriteRegisterUlong(PULONG Register, ULONG Value);

// The 32-bit block move between the memory window and a buffer: Count 32-bit words, the register
// side read or written in ascending order, the buffer advanced by 4 * Count bytes. The buffer
// need not be aligned.
VOID HBA_STDCALL ScsiPortReadRegisterBufferUlong(PULONG Register, PULONG Buffer, ULONG Count);
// Count is in words, so 4096 bytes need a Count of 1024, and a length that is not a multiple of 4
// leaves a tail this call cannot move. BlockMoveUsable in HbaSettings says whether these two may
// be used at all.
VOID HBA_STDCALL ScsiPortWriteRegisterBufferUlong(PULONG Register, PULONG Buffer, ULONG Count);

// The delay is in microseconds. The HBA_POLL_* bounds count iterations of such stalls;
// HBA_POLL_IDLE, for instance, is 50 steps of 1 us each.
VOID HBA_STDCALL ScsiPortStallExecution(ULONG Delay);

// InIoSpace TRUE maps I/O ports. FALSE maps memory space, whose address then goes only to the
// register services. ScsiPortFreeDeviceBase releases a mapping that will not be kept.
PVOID HBA_STDCALL ScsiPortGetDeviceBase(PVOID HwDeviceExtension, INTERFACE_TYPE BusType,
                                        ULONG SystemIoBusNumber, SCSI_PHYSICAL_ADDRESS IoAddress,
                                        ULONG NumberOfBytes, BOOLEAN InIoSpace);
VOID HBA_STDCALL ScsiPortFreeDeviceBase(PVOID HwDeviceExtension, PVOID MappedAddress);

// This widens a 32-bit bus address into the 64-bit form used by RangeStart and by
// ScsiPortGetDeviceBase's IoAddress.
SCSI_PHYSICAL_ADDRESS HBA_STDCALL ScsiPortConvertUlongToPhysicalAddress(ULONG UlongAddress);

// The driver's entry, called once when the image is loaded.
ULONG HBA_STDCALL DriverEntry(PVOID DriverObject, PVOID Argument2);

#ifdef __cplusplus
}
#endif

#endif  // CBUS_DRIVER_FRAME_PORT_SERVICES_H
