// Reselection: a disconnected target comes back for its request.
#include "driver/controller/hba_regs.h"
#include "driver/engine/scsi_protocol.h"
#include "driver/frame/hba.h"

// Takes up the nexus of a reselecting Target and Lun, its IDENTIFY received with ACK asserted.
// TRUE: the unit's request is resumed, by the controller's own sequence when the target left
// inside it (LastPhase 0x43), else phase by phase. FALSE: the unit has no request waiting; the
// reselection is logged and ABORT queued with ATN.
BOOLEAN HbaReselect(PHW_DEVICE_EXTENSION Adapter, UCHAR Target, UCHAR Lun) {
    PHW_LU_EXTENSION unit;
    PSCSI_REQUEST_BLOCK srb;

    Adapter->InterruptCount = 0;
    unit = (PHW_LU_EXTENSION)ScsiPortGetLogicalUnit(Adapter, 0, Target, Lun);
    Adapter->ActiveLuExtension = unit;
    // Negotiation during this connection concerns the reselecting target.
    Adapter->TargetId = Target;

    // A request still held has never reached its target: no target can come back for it.
    srb = unit != 0 ? unit->ActiveSrb : 0;
    if (srb == 0 || HbaRequestHeld(Adapter, srb)) {
        ScsiPortLogError(Adapter, 0, 0, Target, Lun, SP_INVALID_RESELECTION,
                         ERROR_ID_INVALID_RESELECTION);
        HbaQueueLastMessage(Adapter, MSG_ABORT, TRUE, FALSE);
        return FALSE;
    }

    Adapter->CurrentDataPointer = unit->SavedDataPointer;
    Adapter->CurrentDataLength = unit->SavedDataLength;
    Adapter->BusState = BUS_CONNECTED;
    Adapter->MessageCount = 0;
    if (unit->SavedDataLength != 0) {
        HbaLoadSyncRegister(Adapter);
    }
    HbaWriteRegister(Adapter, REG_DESTINATION_ID,
                     (Adapter->TargetIdMap[Target & 7] & DESTINATION_ID_MASK) |
                         ((srb->SrbFlags & SRB_FLAGS_DATA_OUT) ? 0 : DESTINATION_DPD));

    if (unit->LastPhase != PHASE_DISCONNECTED_IN_SEQUENCE) {
        // Resumed phase by phase: no earlier sequence's command phase may stand for this one.
        unit->LastPhase = 0;
        HbaWriteRegister(Adapter, REG_COMMAND_PHASE, PHASE_NONE);
        HbaLoadSync(Adapter, FALSE, FALSE);
        return TRUE;
    }

    // A request whose first data phase is still to decide its direction resumes without a
    // count: the data phase then stops the sequence and is served as such.
    if (Adapter->CurrentDataLength != 0 && HbaKnownDirection(srb) != 0) {
        HbaStartDataTransfer(Adapter, srb, CMD_SELECT_TRANSFER, PHASE_RESELECTED_RESUME);
    } else {
        HbaIssueCommand(Adapter, CMD_SELECT_TRANSFER, 0, PHASE_RESELECTED_RESUME);
    }
    return TRUE;
}

// A reselecting target that sends no IDENTIFY names no nexus: ABORT would end nothing, and its
// requests would wait for the port driver's time-out. It is told BUS DEVICE RESET instead, which
// ends every command it holds, and its requests come back as soon as it leaves the bus. Until
// then only the reset is sent; whatever else the target asks for is taken or given and thrown
// away. AckHeld: a message byte waits with ACK asserted (negated here), else none does.
VOID HbaResetReselector(PHW_DEVICE_EXTENSION Adapter, UCHAR Target, BOOLEAN AckHeld) {
    if ((Adapter->ActiveFlags & ACTIVE_RESET_TARGET) == 0) {
        ScsiPortLogError(Adapter, 0, 0, Target, 0, SP_INVALID_RESELECTION,
                         ERROR_ID_INVALID_RESELECTION);
    }
    Adapter->ActiveLuExtension = 0;
    Adapter->TargetId = Target;
    HbaQueueLastMessage(Adapter, MSG_BUS_DEVICE_RESET, AckHeld, TRUE);
    Adapter->ActiveFlags |= ACTIVE_RESET_TARGET;
}

// The bus went free while a BUS DEVICE RESET was queued for a target that named no unit. Taken,
// it has ended the target's commands and its agreement; not taken, the target has dropped them
// all the same as far as anything can tell. Either way its requests come back now.
VOID HbaTargetResetEnded(PHW_DEVICE_EXTENSION Adapter) {
    UCHAR target = Adapter->TargetId & 7;
    BOOLEAN sent =
        (Adapter->ActiveFlags & ACTIVE_RESET_SENDING) != 0 &&
        (Adapter->MessageIndex >= Adapter->MessageCount || HbaReadTransferCount(Adapter) == 0);

    Adapter->ActiveFlags &= ~(ACTIVE_RESET_TARGET | ACTIVE_RESET_SENDING);
    if (sent) {
        HbaForgetAgreement(Adapter, target);
    }
    HbaEndTargetRequests(Adapter, 0, target,
                         sent ? SRB_STATUS_BUS_RESET : SRB_STATUS_UNEXPECTED_BUS_FREE);
}
