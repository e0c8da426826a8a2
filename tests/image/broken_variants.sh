#!/usr/bin/env bash
# Copies of the driver, each broken in one way the real loader or port driver would trip on, must
# each fail the image build with the checker's message for that fault. The unbroken copy must pass.
#   broken_variants.sh WORKDIR [CACHE]
# CACHE: where the builds share the objects they compile alike (see scripts/build-image --cache).
set -uo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
work="${1:?work directory}"
command -v i686-w64-mingw32-g++ > /dev/null || { echo "no i686 MinGW cross compiler"; exit 3; }
cache=()
[ -n "${2:-}" ] && cache=(--cache "$2")
rm -rf "$work" && mkdir -p "$work"

failures=0
# variant NAME EXPECTED-MESSAGE BUILD-FLAGS EDIT...: builds a copy of driver/ changed by EDIT (a
# command run in the copy) and expects the build to fail with EXPECTED-MESSAGE, or to pass when
# EXPECTED-MESSAGE is empty.
variant() {
    local name="$1" expected="$2" cxxflags="$3"
    shift 3
    local tree="$work/$name"
    mkdir -p "$tree" && cp -r "$repo/driver" "$tree/"
    (cd "$tree" && "$@") || { echo "$name: the edit did not apply"; failures=$((failures + 1)); return; }
    local log="$work/$name.log"
    "$repo/scripts/build-image" --source "$tree" --out "$tree/out" --cxxflags "$cxxflags" \
        "${cache[@]}" > "$log" 2>&1
    local status=$?
    if [ -z "$expected" ]; then
        if [ "$status" -eq 0 ]; then
            echo "$name: passes every check"
        else
            echo "$name: the unbroken copy fails:"
            sed 's/^/    /' "$log"
            failures=$((failures + 1))
        fi
    elif [ "$status" -eq 0 ]; then
        echo "$name: the image build passed; it must fail"
        failures=$((failures + 1))
    elif ! grep -qF -- "$expected" "$log"; then
        echo "$name: failed, but without \"$expected\":"
        sed 's/^/    /' "$log"
        failures=$((failures + 1))
    else
        echo "$name: fails as it must: $(grep -F -- "$expected" "$log" | head -1)"
    fi
}

# Edits are checked to change something: a sed that matches nothing leaves a passing tree.
edit() {  # edit FILE SED-SCRIPT
    local before
    before="$(md5sum < "$1")"
    sed -i "$2" "$1" && [ "$(md5sum < "$1")" != "$before" ]
}

unexported() {
    edit driver/frame/port_services.h \
        's|^VOID HBA_STDCALL ScsiPortStallExecution|BOOLEAN HBA_STDCALL ScsiPortQueryBlockMove(PVOID HwDeviceExtension);\n&|' &&
        edit driver/config/find_adapter.cpp 's|HbaSettings.BlockMoveUsable|ScsiPortQueryBlockMove(Adapter)|'
}
variant NotExported "the driver calls ScsiPortQueryBlockMove, which SCSIPORT.SYS does not export" "" \
    unexported

variant WrongArgumentSize \
    "ScsiPortStallExecution is declared with 8 bytes of arguments; SCSIPORT.SYS's takes 4 bytes" "" \
    edit driver/frame/port_services.h 's|ScsiPortStallExecution(ULONG Delay)|ScsiPortStallExecution(ULONG Delay, ULONG Spare = 0)|'

cdecl_start_io() {
    edit driver/frame/port_services.h 's|BOOLEAN(HBA_STDCALL\* PHW_STARTIO)|BOOLEAN(* PHW_STARTIO)|' &&
        edit driver/frame/hba.h 's|BOOLEAN HBA_STDCALL HbaStartIo|BOOLEAN HbaStartIo|' &&
        edit driver/engine/dispatch.cpp 's|BOOLEAN HBA_STDCALL HbaStartIo|BOOLEAN HbaStartIo|'
}
variant CallbackWithoutStdcall "HwStartIo" "" cdecl_start_io
grep -q "must be declared HBA_STDCALL" "$work/CallbackWithoutStdcall.log" ||
    { echo "CallbackWithoutStdcall: no word of the convention"; failures=$((failures + 1)); }

constructed_global() {
    cat >> driver/frame/settings.cpp << 'CODE'
struct HbaStartCount {
    ULONG Value;
    HbaStartCount() : Value(HbaSettings.ClockDivisor + 1) {}
};
HbaStartCount HbaStarts;
CODE
}
variant GlobalWithConstructor "the object has static constructors" "" constructed_global

variant HiddenResultPointer \
    "calls ScsiPortConvertUlongToPhysicalAddress with a hidden result pointer" \
    "-fpcc-struct-return" true

variant Unbroken "" "" true

[ "$failures" -eq 0 ]
