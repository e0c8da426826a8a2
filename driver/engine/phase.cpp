// Bus phase service: the adapter's part of the phase the target has just entered.
#include "driver/controller/hba_regs.h"
#include "driver/engine/scsi_protocol.h"
#include "driver/frame/hba.h"

static VOID HbaFatal(PHW_DEVICE_EXTENSION Adapter, ULONG ErrorCode, ULONG UniqueId) {
    HbaLogError(Adapter, ErrorCode, UniqueId);
    HbaResetAndNotify(Adapter);
}

// An incoming extended message still lacks bytes: its first byte is in the buffer, no reply of
// ours is queued there, and the buffer is not full. A count left over from a message we sent
// never counts as one.
static BOOLEAN HbaMessageIncomplete(PHW_DEVICE_EXTENSION Adapter) {
    return Adapter->MessageBuffer[0] == MSG_EXTENDED &&
           (Adapter->ActiveFlags & ACTIVE_MESSAGE_OUT) == 0 && Adapter->MessageCount > 0 &&
           Adapter->MessageCount < HBA_MESSAGE_BUFFER_SIZE;
}

static VOID HbaMessageOutPhase(PHW_DEVICE_EXTENSION Adapter) {
    if (Adapter->MessageCount == 0 || Adapter->MessageCount > HBA_MESSAGE_BUFFER_SIZE ||
        (Adapter->ActiveFlags & ACTIVE_MESSAGE_OUT) == 0) {
        if (Adapter->ActiveFlags & ACTIVE_NOP_ONCE) {
            // The target asks again after our SDTR went out with the selection.
            Adapter->MessageBuffer[0] = MSG_NO_OPERATION;
            Adapter->ActiveFlags &= ~ACTIVE_NOP_ONCE;
        } else {
            Adapter->MessageBuffer[0] = MSG_INITIATOR_DETECTED_ERROR;
            HbaLogError(Adapter, SP_PROTOCOL_ERROR, ERROR_ID_EMPTY_MESSAGE_OUT);
        }
        Adapter->MessageCount = 1;
        Adapter->MessageIndex = 0;
        Adapter->BusState = BUS_MESSAGE_EXCHANGE;
    }
    if (Adapter->MessageIndex >= Adapter->MessageCount) {
        // All of it went out and the target asks again: send it all again.
        HbaIssueCommand(Adapter, CMD_ASSERT_ATN, CMD_NO_COUNT, 0);
        Adapter->MessageIndex = 0;
    }
    if (Adapter->MessageIndex != Adapter->MessageCount &&
        Adapter->BusState != BUS_MESSAGE_EXCHANGE) {
        HbaIssueCommand(Adapter, CMD_ASSERT_ATN, CMD_NO_COUNT, 0);
        Adapter->BusState = BUS_MESSAGE_EXCHANGE;
    }
    Adapter->ActiveFlags &= ~ACTIVE_PARITY_MESSAGE;
    HbaTransferInfo(Adapter, &Adapter->MessageBuffer[Adapter->MessageIndex],
                    (ULONG)(Adapter->MessageCount - Adapter->MessageIndex), TRUE);
}

// Counts one more incoming message byte and says where it goes: the next byte of MessageBuffer,
// or Surplus once the buffer's seven bytes are taken (MessageCount then goes one past the buffer,
// so that the message is rejected whole). A byte starts a new message unless one is being
// received or an extended message still lacks bytes.
PUCHAR HbaNextMessageByte(PHW_DEVICE_EXTENSION Adapter, PUCHAR Surplus) {
    UCHAR index;

    if (Adapter->BusState != BUS_MESSAGE_IN &&
        !(Adapter->BusState == BUS_CONNECTED && HbaMessageIncomplete(Adapter))) {
        Adapter->ActiveFlags &= ~ACTIVE_MESSAGE_OUT;
        Adapter->MessageCount = 0;
    }
    Adapter->BusState = BUS_MESSAGE_IN;
    index = Adapter->MessageCount;
    if (index < HBA_MESSAGE_BUFFER_SIZE) {
        Adapter->MessageCount++;
        return &Adapter->MessageBuffer[index];
    }
    Adapter->MessageCount = HBA_MESSAGE_BUFFER_SIZE + 1;
    return Surplus;
}

// One byte in; the controller then pauses with ACK asserted (STATUS_MESSAGE_PAUSED).
static VOID HbaMessageInPhase(PHW_DEVICE_EXTENSION Adapter) {
    UCHAR surplus;
    HbaTransferInfo(Adapter, HbaNextMessageByte(Adapter, &surplus), 1, FALSE);
}

// The request's data direction when exactly one is given (SRB_FLAGS_DATA_IN or _OUT), else 0:
// with both flags the first data phase decides, so no transfer may be started before it.
ULONG HbaKnownDirection(PSCSI_REQUEST_BLOCK Srb) {
    ULONG direction = Srb->SrbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION;
    return direction == SRB_FLAGS_UNSPECIFIED_DIRECTION ? 0 : direction;
}

// Hands the data from CurrentDataPointer to the data path, with Command (and Phase) held back
// until the path is ready: in plain mode the port driver programs the system DMA and then calls
// HbaDmaStarted; in the other modes the data moves inside this call. FALSE: a data engine timed
// out and the bus has been reset, every request handed back: the caller touches none.
BOOLEAN HbaStartDataTransfer(PHW_DEVICE_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb, UCHAR Command,
                             UCHAR Phase) {
    // An overrun's drain may have left the DMA mode off.
    if (Adapter->ActiveFlags & ACTIVE_CONTROL_POLLED) {
        HbaWriteRegister(Adapter, REG_CONTROL, HbaWorkingControl(Adapter));
        Adapter->ActiveFlags &= ~ACTIVE_CONTROL_POLLED;
    }
    Adapter->DeferredCommand = Command;
    Adapter->DeferredPhase = Phase;
    Adapter->ActiveFlags |= ACTIVE_TRANSFER_MASK;
    if ((Adapter->AdapterMode & MODE_NO_SYSTEM_DMA) == 0) {
        ScsiPortIoMapTransfer(Adapter, Srb, Adapter->CurrentDataPointer,
                              Adapter->CurrentDataLength);
        HbaWriteBoardCommand(Adapter, BOARD_CMD_DMA_CONNECT);
        return TRUE;
    }
    HbaDmaStarted(Adapter);
    return (Adapter->ActiveFlags & ACTIVE_DATA_HANDED) != 0;
}

// Queues Message (ABORT or BUS DEVICE RESET) for a reselecting target the driver cannot take
// up, with ATN; only message phases and bus free are expected until the target has left.
// AckHeld: a message byte of the target's waits with ACK asserted, negated here.
VOID HbaQueueLastMessage(PHW_DEVICE_EXTENSION Adapter, UCHAR Message, BOOLEAN AckHeld,
                         BOOLEAN LoadSyncRegister) {
    Adapter->MessageBuffer[0] = Message;
    Adapter->MessageCount = 1;
    Adapter->MessageIndex = 0;
    Adapter->BusState = BUS_MESSAGE_EXCHANGE;
    Adapter->ActiveFlags &= ~BUS_FREE_CLEAR_MASK;
    Adapter->ActiveFlags |= ACTIVE_MESSAGE_OUT | ACTIVE_MESSAGES_ONLY;
    if (AckHeld) {
        HbaLoadSync(Adapter, TRUE, LoadSyncRegister);
        return;
    }
    if (LoadSyncRegister) {
        HbaLoadSyncRegister(Adapter);
    }
    HbaIssueCommand(Adapter, CMD_ASSERT_ATN, CMD_NO_COUNT, 0);
}

// Whether Srb is a request that waits in PendingSrb for its own selection (installed as its
// unit's request while the bus was busy, perhaps with another connection of that very unit
// still leaving): it has not reached its target, and the data pointers are not its own.
BOOLEAN HbaRequestHeld(PHW_DEVICE_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
    return (Adapter->ActiveFlags & ACTIVE_PENDING) != 0 && Adapter->PendingSrb == Srb;
}

// Queues ABORT for a target that asks for DATA OUT the request does not hold, with ATN raised
// now: the target clears the command at the next phase boundary it reaches (or sooner), and its
// bus free ends the request (HbaEndOverrunAbort). Done again whenever the target asks for more,
// so that a message exchange in between cannot leave it unsent.
static VOID HbaQueueOverrunAbort(PHW_DEVICE_EXTENSION Adapter, PHW_LU_EXTENSION Unit) {
    Unit->LuFlags |= LU_OVERRUN_ABORT;
    Adapter->MessageBuffer[0] = MSG_ABORT;
    Adapter->MessageCount = 1;
    Adapter->MessageIndex = 0;
    Adapter->ActiveFlags |= ACTIVE_MESSAGE_OUT;
    HbaIssueCommand(Adapter, CMD_ASSERT_ATN, CMD_NO_COUNT, 0);
}

// The target wants to move more bytes than the request has room for (none left, or none at
// all). What it sends is thrown away through the data register, with the controller's DMA
// switched off for the while, so that no byte of memory is touched. What it asks for nobody
// supplied: ABORT goes to it (HbaQueueOverrunAbort), and until it answers ATN it is given zeros,
// since the initiator must go on with the handshakes until the phase changes; the ABORT clears
// their command, though a target that finishes the phase before it looks at ATN may have
// written them already. The request ends with DATA_OVERRUN and the length really
// moved into or out of its buffer. At most HBA_OVERRUN_CHUNK bytes per call, each as slow as the
// target makes it; the target's next phase ends the call sooner. CONTROL gets its working value
// back as soon as the controller takes registers again: here when the command has ended, else
// before the next data transfer starts (ACTIVE_CONTROL_POLLED).
static VOID HbaOverrun(PHW_DEVICE_EXTENSION Adapter, PHW_LU_EXTENSION Unit, UCHAR Phase) {
    UCHAR scratch = 0;
    UCHAR result;

    if (Unit != 0) {
        Unit->LuFlags |= LU_OVERRUN;
        if (Phase == BUS_PHASE_DATA_OUT) {
            HbaQueueOverrunAbort(Adapter, Unit);
        }
    }
    Adapter->BusState = BUS_DATA;
    HbaWriteRegister(Adapter, REG_CONTROL, (UCHAR)(HbaWorkingControl(Adapter) & ~CONTROL_DMA_MASK));
    result = HbaTransferPolled(Adapter, &scratch, HBA_OVERRUN_CHUNK, Phase == BUS_PHASE_DATA_OUT, 0,
                               HBA_POLL_OVERRUN);
    // A whole chunk leaves the Transfer Info running until the target's next REQ, and a target
    // silent for seconds leaves it running for the port driver's time-out to end: the
    // controller takes no register but COMMAND and DATA while it runs.
    if (result == POLLED_INTERRUPT || (HbaReadAuxStatus(Adapter) & AUX_BSY) == 0) {
        HbaWriteRegister(Adapter, REG_CONTROL, HbaWorkingControl(Adapter));
        Adapter->ActiveFlags &= ~ACTIVE_CONTROL_POLLED;
    } else {
        Adapter->ActiveFlags |= ACTIVE_CONTROL_POLLED;
    }
}

// The bus went free after our ABORT of a write that asked for more than its request holds: the
// request ends now, with DATA_OVERRUN and the length that really left its buffer. Nothing for
// any other bus free.
VOID HbaEndOverrunAbort(PHW_DEVICE_EXTENSION Adapter, PHW_LU_EXTENSION Unit) {
    if (Unit == 0 || Unit->ActiveSrb == 0 || (Unit->LuFlags & LU_OVERRUN_ABORT) == 0) {
        return;
    }
    HbaEndActiveRequest(Adapter, Unit, SRB_STATUS_DATA_OVERRUN);
}

static VOID HbaDataPhase(PHW_DEVICE_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb, UCHAR Phase) {
    ULONG direction = Phase == BUS_PHASE_DATA_IN ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
    ULONG given = Srb != 0 ? Srb->SrbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION : 0;

    // Bytes move only for the connected request: without an execute request there is no
    // buffer for the data, and a held one has not been selected yet. A data phase against the
    // request's direction is a protocol error.
    if (Srb == 0 || HbaRequestHeld(Adapter, Srb) || (given != 0 && (given & direction) == 0)) {
        HbaFatal(Adapter, SP_PROTOCOL_ERROR, ERROR_ID_DATA_PHASE);
        return;
    }
    // More than the request holds (a caller's mistake, or a target's): no reset for it.
    if (given == 0 || Adapter->CurrentDataLength == 0) {
        HbaOverrun(Adapter, Adapter->ActiveLuExtension, Phase);
        return;
    }
    if ((Srb->SrbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION) == SRB_FLAGS_UNSPECIFIED_DIRECTION) {
        Srb->SrbFlags &= ~SRB_FLAGS_UNSPECIFIED_DIRECTION;
        Srb->SrbFlags |= direction;
    }
    Adapter->BusState = BUS_DATA;
    HbaStartDataTransfer(Adapter, Srb, CMD_TRANSFER_INFO, 0);
}

// A phase of a target told to take BUS DEVICE RESET, which named no nexus: no request's bytes
// are at stake. What it sends is thrown away until it heeds ATN. It is given nothing for a data
// phase: a target may finish a data phase before it heeds ATN, and whatever it is given would
// be written over the data of a command nobody can name. Only the bus reset stops that.
static VOID HbaServeUnnamed(PHW_DEVICE_EXTENSION Adapter, UCHAR Phase) {
    UCHAR scratch = 0;
    switch (Phase) {
        case BUS_PHASE_DATA_OUT:
            HbaFatal(Adapter, SP_PROTOCOL_ERROR, ERROR_ID_DATA_PHASE);
            break;
        case BUS_PHASE_DATA_IN:
            HbaOverrun(Adapter, 0, Phase);
            break;
        case BUS_PHASE_STATUS:
            HbaTransferInfo(Adapter, &scratch, 1, FALSE);
            break;
        case BUS_PHASE_COMMAND:
            HbaTransferPolled(Adapter, &scratch, CDB_MAX_LENGTH, TRUE, 0, HBA_POLL_TRANSFER_INFO);
            break;
        default:
            HbaFatal(Adapter, SP_PROTOCOL_ERROR, ERROR_ID_RESERVED_PHASE);
            break;
    }
}

// Starts the adapter's part of bus phase Phase (chip status bits 2-0): the CDB, the data
// transfer, the controller's own status sequence, the queued message bytes, or one message byte
// in. A phase that breaks the protocol ends in the fatal reset. The active request is read now,
// since the handling of the chip status may have ended it.
VOID HbaServicePhase(PHW_DEVICE_EXTENSION Adapter, UCHAR Phase) {
    PHW_LU_EXTENSION unit = Adapter->ActiveLuExtension;
    PSCSI_REQUEST_BLOCK srb = unit != 0 ? unit->ActiveSrb : 0;

    if ((Adapter->ActiveFlags & ACTIVE_RESET_TARGET) != 0 && Phase != BUS_PHASE_MESSAGE_OUT &&
        Phase != BUS_PHASE_MESSAGE_IN) {
        HbaServeUnnamed(Adapter, Phase);
        return;
    }
    // Only message phases and bus free may follow COMMAND COMPLETE or DISCONNECT (the target
    // is leaving), or the exchange that answers a message then: the request may already be
    // handed back, and its pointers are no longer any request's.
    if ((Adapter->BusState == BUS_MESSAGE_EXCHANGE || Adapter->BusState == BUS_LEAVING) &&
        (Adapter->ActiveFlags & ACTIVE_MESSAGES_ONLY) != 0 && Phase != BUS_PHASE_MESSAGE_OUT &&
        Phase != BUS_PHASE_MESSAGE_IN) {
        HbaFatal(Adapter, SP_PROTOCOL_ERROR, ERROR_ID_MESSAGES_ONLY_PHASE);
        return;
    }

    switch (Phase) {
        case BUS_PHASE_COMMAND:
            if (srb == 0) {
                HbaFatal(Adapter, SP_PROTOCOL_ERROR, ERROR_ID_DATA_PHASE);
                return;
            }
            Adapter->BusState = BUS_SENDING_CDB;
            HbaTransferInfo(Adapter, srb->Cdb, srb->CdbLength, TRUE);
            break;
        case BUS_PHASE_STATUS:
            Adapter->BusState = BUS_CONNECTED;
            HbaIssueCommand(Adapter, CMD_SELECT_TRANSFER, 0, PHASE_RESUME_STATUS);
            break;
        case BUS_PHASE_MESSAGE_OUT:
            if (Adapter->ActiveFlags & ACTIVE_RESET_TARGET) {
                Adapter->ActiveFlags |= ACTIVE_RESET_SENDING;
            }
            HbaMessageOutPhase(Adapter);
            break;
        case BUS_PHASE_MESSAGE_IN:
            HbaMessageInPhase(Adapter);
            break;
        case BUS_PHASE_DATA_OUT:
        case BUS_PHASE_DATA_IN:
            HbaDataPhase(Adapter, srb, Phase);
            break;
        default:
            HbaFatal(Adapter, SP_PROTOCOL_ERROR, ERROR_ID_RESERVED_PHASE);
            break;
    }
}
