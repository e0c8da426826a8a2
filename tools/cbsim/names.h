// Names a reader knows for the numbers the run produces: request and SCSI statuses, sense keys,
// operation codes, messages, device types and the driver's error-log entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cbus::cbsim {

// SRB status without the queue-frozen and autosense bits ("SUCCESS", "SELECTION_TIMEOUT", ...).
std::string srbStatusName(std::uint8_t status);
std::string scsiStatusName(std::uint8_t status);
std::string senseKeyName(std::uint8_t key);
// Additional sense code and qualifier in words where the simulated devices use them.
std::string additionalSenseName(std::uint8_t asc, std::uint8_t ascq);
std::string opcodeName(std::uint8_t opcode);
std::string messageName(std::uint8_t message);
std::string deviceTypeName(std::uint8_t type);
// Error-log codes (SP_*) and the situation each unique id of the driver stands for.
std::string errorCodeName(std::uint32_t code);
std::string errorSituation(std::uint32_t uniqueId);

// Lower case, '_' as '-': the spelling names are looked up in.
std::string normalizedName(std::string_view name);

}  // namespace cbus::cbsim
