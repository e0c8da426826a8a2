// Loading the driver image: fresh driver-wide settings, then DriverEntry.
#pragma once

#include "driver/frame/port_services.h"

namespace cbus::port {

// What the loading port driver offers beyond the services every port driver exports.
struct PortDriverTraits {
    bool blockMoveUsable = true;  // its 32-bit block move may move window data
};

// Restores the driver-wide settings to the values the image starts with, as loading an image
// does, tells the driver what the port driver lacks, then calls DriverEntry and returns its
// result.
ULONG loadDriverImage(PVOID driverObject, PVOID registryPath, const PortDriverTraits& traits = {});

// The settings only, for tests that call single routines without DriverEntry.
void restoreDriverSettings(const PortDriverTraits& traits = {});

}  // namespace cbus::port
