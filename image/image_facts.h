// Where the driver's NT 4.0 image is built and what its checker verifies, for the tools to print
// (cbsim --version). scripts/build-image and scripts/check-image are what these lines describe.
#pragma once

#include <array>
#include <string_view>

namespace cbus::image {

inline constexpr std::string_view kBuiltBy =
    "scripts/build-image (run by scripts/test on every CI run; also the driver_image target)";
inline constexpr std::string_view kImage = "build-image/cbus.sys";
inline constexpr std::string_view kToolchain =
    "i686-w64-mingw32-g++ -march=i486 -ffreestanding -nostdinc -nostdlib, "
    "import library from image/scsiport.def (dlltool -k)";
inline constexpr std::string_view kExportList = "image/scsiport.def";

// What scripts/check-image verifies, one line each, in its order.
inline constexpr std::array<std::string_view, 12> kChecks = {
    "every imported service a real SCSIPORT.SYS (NT 4.0) export, declared with its argument "
    "bytes and convention",
    "no static constructors",
    "PE32, machine i386, subsystem native, EXE type",
    "entry point DriverEntry (__stdcall, 8 bytes)",
    "SCSIPORT.SYS the only imported module, every import on the export list",
    ".reloc section present",
    "checksum set and valid",
    "no export table, no TLS",
    "no instruction beyond the i486 (no CMOV, x87, MMX, SSE)",
    "registered record sizes equal the packed 32-bit layout pinned in driver/frame/hba.h",
    "every registered routine returns __stdcall",
    "every service call pops exactly its arguments: no hidden result pointer",
};

}  // namespace cbus::image
