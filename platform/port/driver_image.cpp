/*
 * Resets the driver-wide HbaSettings to their initial copy, clears BlockMoveUsable when the port
 * driver lacks a usable block move, and loadDriverImage does this before calling DriverEntry.
 */
#include "platform/port/driver_image.h"

#include "driver/frame/hba.h"

namespace cbus::port {

void restoreDriverSettings(const PortDriverTraits& traits) {
    HbaSettings = HbaInitialSettings;
    if (!traits.blockMoveUsable) {
        HbaSettings.BlockMoveUsable = FALSE;
    }
}

ULONG loadDriverImage(PVOID driverObject, PVOID registryPath, const PortDriverTraits& traits) {
    restoreDriverSettings(traits);
    return DriverEntry(driverObject, registryPath);
}

}  // namespace cbus::port
