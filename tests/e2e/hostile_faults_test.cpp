// Hostile targets and callers, end to end in each transfer mode: a data phase after COMMAND
// COMPLETE, a message right after the CDB inside the controller's own sequence, a bus reset from
// another device while a request is disconnected, buffers shorter than the command, requests
// with both direction flags, a reset asked for over a pending interrupt, and the longest
// transfer the adapter reports. Every request comes back once with an honest status, no byte
// moves to or from a request that is not the connected one, and nothing the driver can handle
// costs a bus reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/scsi/scripted.h"
#include "tests/e2e/scene.h"

namespace cbus::e2e {
namespace {

constexpr std::uint8_t kDisk = 0;
constexpr std::uint8_t kOther = 1;
constexpr std::uint32_t kNoStatusByte = 20;       // error-log id: ended without a status byte
constexpr std::uint32_t kMessagesOnlyPhase = 14;  // a phase other than messages while leaving

scsi::FaultTrigger once() {
    scsi::FaultTrigger s;
    s.times = 1;
    return s;
}

// After an error the disk still serves a read, byte for byte.
void expectServedAfter(Scene& scene, std::uint8_t id, std::uint32_t lba) {
    scene.target = id;
    std::vector<std::uint8_t> data(8 * kBlock);
    const Outcome out = scene.runRequest(read10(lba, 8), data);
    EXPECT_EQ(out.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(data, Scene::image(id, lba, 8 * kBlock));
}

// A disk that comes back no sooner than 20 ms after it disconnects.
scsi::TargetSettings slowToReselect() {
    scsi::TargetSettings ts;
    ts.reselectDelayNs = 20'000'000;
    return ts;
}

// Another device drives RST while the disk's read is disconnected: that request was not
// connected, so it ends with a bus reset; if another request was connected at the reset, only
// that one may end otherwise. Every request still comes back exactly once.
struct ForeignResetCase {
    const char* name;
    bool otherConnected;  // a second disk asserts RST itself when its command arrives
};
const ForeignResetCase kForeignResets[] = {
    {"WhileNoneIsConnected", false},
    {"WhileAnotherIsConnected", true},
};

class ForeignBusReset : public ::testing::TestWithParam<std::tuple<BoardKind, ForeignResetCase>> {};

TEST_P(ForeignBusReset, EndsTheDisconnectedRequestWithBusReset) {
    const auto [mode, c] = GetParam();
    Scene scene(mode, "/discon");
    auto& disk = scene.addDisk(kDisk, slowToReselect());
    auto& other = scene.addDisk(kOther);
    scene.boot();
    expectServedAfter(scene, kOther, 0);  // negotiated, if the board negotiates
    disk.fail(scsi::Fault::DisconnectAfterCommand, once());

    const auto disconnected = scene.submit(read10(40, 8), 8 * kBlock, SRB_FLAGS_DATA_IN, kDisk);
    std::optional<port::SimPort::RequestId> connected;
    if (c.otherConnected) {
        other.fail(scsi::Fault::ResetBus, once());
        connected = scene.submit(read10(8, 4), 4 * kBlock, SRB_FLAGS_DATA_IN, kOther);
    } else {
        scene.machine.scheduler().schedule(5'000'000, [&scene] { scene.bus.reset(); });
    }
    ASSERT_TRUE(scene.port->run());

    EXPECT_EQ(scene.port->result(disconnected).srbStatus, SRB_STATUS_BUS_RESET);
    EXPECT_FALSE(scene.port->result(disconnected).timedOut);
    if (connected) {
        EXPECT_NE(scene.port->result(*connected).srbStatus, SRB_STATUS_SUCCESS);
        EXPECT_FALSE(scene.port->result(*connected).timedOut);
    }
    EXPECT_GE(scene.port->resetsDetected(), 1);
    expectServedAfter(scene, kDisk, 40);
    expectServedAfter(scene, kOther, 8);
    scene.expectInvariants();
}

INSTANTIATE_TEST_SUITE_P(Cases, ForeignBusReset,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(kForeignResets)),
                         ModeAndCaseName());

// A target sends a message right after the CDB, while the controller's own Select-and-Transfer
// runs: the sequence takes only SAVE DATA POINTER or DISCONNECT itself and leaves any other byte
// in the data register with ACK asserted. The driver takes it from there as if it had read it:
// an extended message goes on byte by byte, one it does not take gets MESSAGE REJECT, an SDTR is
// answered, and the read then completes with its data, with or without a synchronous agreement.
struct AfterCdbCase {
    const char* name;
    scsi::Fault fault;  // ExtendedMessage or UnknownMessage
    std::vector<std::uint8_t> message;
    bool rejected;
};
std::vector<std::uint8_t> longestExtended() {
    std::vector<std::uint8_t> m{scsi::msg::Extended, 0xFF};
    m.resize(2 + 0xFF, 0x55);
    return m;
}
const AfterCdbCase kAfterCdb[] = {
    {"ExtendedLength0", scsi::Fault::ExtendedMessage, {scsi::msg::Extended, 0}, true},
    {"ExtendedLength3Sdtr",
     scsi::Fault::ExtendedMessage,
     {scsi::msg::Extended, 3, 1, 50, 0},
     false},
    {"ExtendedLength5ModifyDataPointer",
     scsi::Fault::ExtendedMessage,
     {scsi::msg::Extended, 5, 0, 0, 0, 0, 0},
     false},
    {"ExtendedLength255", scsi::Fault::ExtendedMessage, longestExtended(), true},
    {"MessageReject", scsi::Fault::UnknownMessage, {scsi::msg::MessageReject}, false},
    {"NoOperation", scsi::Fault::UnknownMessage, {scsi::msg::NoOperation}, true},
    {"UnknownCode", scsi::Fault::UnknownMessage, {0x7E}, true},
};

struct Agreement {
    const char* name;
    const char* options;
};
const Agreement kAgreements[] = {{"Agreed", ""}, {"Asynchronous", "/async"}};

class MessageAfterCdb
    : public ::testing::TestWithParam<std::tuple<BoardKind, Agreement, AfterCdbCase>> {};

TEST_P(MessageAfterCdb, IsTakenFromTheDataRegisterAndTheReadCompletes) {
    const auto [mode, agreement, c] = GetParam();
    Scene scene(mode, agreement.options);
    scsi::TargetSettings ts;
    ts.disconnects = false;
    auto& disk = scene.addDisk(kDisk, ts);
    scene.boot();
    expectServedAfter(scene, kDisk, 0);  // negotiated where the board and the options allow
    scsi::FaultTrigger s = once();
    s.message = c.message;
    disk.fail(c.fault, s);

    const std::size_t mark = scene.machine.trace().mark();
    std::vector<std::uint8_t> data(8 * kBlock);
    const Outcome out = scene.runRequest(read10(24, 8), data);
    EXPECT_EQ(out.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_FALSE(scene.lastTimedOut);
    EXPECT_EQ(data, Scene::image(kDisk, 24, 8 * kBlock));
    EXPECT_EQ(scene.port->resetsDetected(), 0);
    const auto sent = scene.busBytes(mark, "out", kPhaseMessageOut);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), scsi::msg::MessageReject), c.rejected ? 1 : 0)
        << "MESSAGE REJECT";
    EXPECT_EQ(scene.machine.trace().since(mark, "bus", "sync-mismatch").size(), 0u);
    expectServedAfter(scene, kDisk, 24);
    scene.expectInvariants();
}

std::string afterCdbName(
    const ::testing::TestParamInfo<std::tuple<BoardKind, Agreement, AfterCdbCase>>& p) {
    return std::string(modeName(std::get<0>(p.param))) + std::get<1>(p.param).name +
           std::get<2>(p.param).name;
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageAfterCdb,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(kAgreements),
                                            ::testing::ValuesIn(kAfterCdb)),
                         afterCdbName);

// A target that goes on to a data phase after COMMAND COMPLETE instead of leaving the bus, while
// the port driver has already handed the unit its next request. Only messages and bus free may
// follow COMMAND COMPLETE: the data phase is a protocol error, logged, and the bus is reset; no
// byte moves, neither to the request just handed back nor to the next one, which was never
// connected and ends with the bus reset. With the status byte first, the controller's own
// sequence ends on the data phase with COMMAND COMPLETE taken: the request ends well with its
// status and data, and the data phase after it is the same protocol error (logged with no
// request, as none is connected any more).
struct AfterCompleteCase {
    const char* name;
    bool statusFirst;
    scsi::Phase phase;
};
const AfterCompleteCase kAfterComplete[] = {
    {"DataInWithoutStatus", false, scsi::Phase::DataIn},
    {"DataOutWithoutStatus", false, scsi::Phase::DataOut},
    {"DataInAfterStatus", true, scsi::Phase::DataIn},
};

class DataAfterComplete
    : public ::testing::TestWithParam<std::tuple<BoardKind, AfterCompleteCase>> {};

TEST_P(DataAfterComplete, IsAProtocolErrorAndMovesNoByte) {
    const auto [mode, c] = GetParam();
    constexpr std::uint8_t kScripted = 2;
    // Asynchronous, so that every board selects with the controller's own sequence.
    Scene scene(mode, "/async");
    scsi::TargetSettings ts;
    ts.id = kScripted;
    scsi::ScriptedTarget scripted(scene.bus, ts, scsi::DeviceType::DirectAccess);
    scene.bus.attach(scripted);
    scene.boot();

    scsi::Script script;
    script.receive(scsi::Phase::MessageOut, 1)
        .receive(scsi::Phase::Command, 10)
        .send(scsi::Phase::DataIn, std::vector<std::uint8_t>(kBlock, 0x5A));
    if (c.statusFirst) {
        script.status(scsi::status::Good);
    }
    script.messageIn({scsi::msg::CommandComplete});
    if (c.phase == scsi::Phase::DataIn) {
        script.send(scsi::Phase::DataIn, std::vector<std::uint8_t>(kBlock, 0xC3));
    } else {
        script.receive(scsi::Phase::DataOut, kBlock);
    }
    script.busFree();
    scripted.play(script);

    scene.lun = 0;
    port::Request r;
    r.target = kScripted;
    r.cdb = read10(0, 1);
    r.flags = SRB_FLAGS_DATA_IN;
    r.length = kBlock;
    r.timeOutSeconds = 2;
    const auto first = scene.port->submit(r);
    const auto next = scene.port->submit(r);
    const std::size_t mark = scene.machine.trace().mark();
    ASSERT_TRUE(scene.port->run());

    // Where the COMMAND COMPLETE crossed the bus; nothing of a data phase after it.
    const auto events = scene.machine.trace().since(mark, "bus", "in");
    const auto complete = std::find_if(events.begin(), events.end(), [](const auto& e) {
        return e.value(0) == kPhaseMessageIn && e.value(2) == scsi::msg::CommandComplete;
    });
    ASSERT_NE(complete, events.end());
    EXPECT_TRUE(std::none_of(complete, events.end(),
                             [](const auto& e) { return e.value(0) == kPhaseDataIn; }));
    const auto sent = scene.machine.trace().since(mark, "bus", "out");
    EXPECT_TRUE(std::none_of(sent.begin(), sent.end(),
                             [](const auto& e) { return e.value(0) == kPhaseDataOut; }));
    if (c.statusFirst) {
        EXPECT_FALSE(scene.port->result(first).timedOut);
        EXPECT_EQ(scene.port->result(first).srbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(scene.port->result(first).data, std::vector<std::uint8_t>(kBlock, 0x5A));
        // The next request goes out after the reset, to a target with no script left.
        EXPECT_FALSE(scene.port->result(next).timedOut);
        EXPECT_NE(scene.port->result(next).srbStatus, SRB_STATUS_SUCCESS);
        scene.expectInvariants(
            {Scene::logEntry(7, 0, SP_PROTOCOL_ERROR, kMessagesOnlyPhase, false)});
    } else {
        EXPECT_EQ(scene.port->result(next).srbStatus, SRB_STATUS_BUS_RESET);
        EXPECT_GE(scene.port->resetsDetected(), 1);
        EXPECT_FALSE(scene.port->result(first).timedOut);
        EXPECT_EQ(scene.port->result(first).data, std::vector<std::uint8_t>(kBlock, 0x5A));
        scene.expectInvariants(
            {Scene::logEntry(kScripted, 0, SP_PROTOCOL_ERROR, kNoStatusByte),
             Scene::logEntry(kScripted, 0, SP_PROTOCOL_ERROR, kMessagesOnlyPhase)});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DataAfterComplete,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(kAfterComplete)),
                         ModeAndCaseName());

// A caller that gives both direction flags: the request takes the direction of its first data
// phase, so no transfer is started before it (not with the selection, not with the resume after
// a reselection). READ and WRITE both succeed, and the FIFO is never read empty.
struct BothFlagsCase {
    const char* name;
    bool write;
    const char* options;
    bool disconnect;  // the disk disconnects after the command and resumes by reselection
};
const BothFlagsCase kBothFlags[] = {
    {"Read", false, "", false},
    {"Write", true, "", false},
    {"ReadDisconnecting", false, "/discon", false},
    {"WriteDisconnecting", true, "/discon", false},
    {"ReadAfterReselection", false, "/discon", true},
    {"WriteAfterReselection", true, "/discon", true},
};

class BothDirections : public ::testing::TestWithParam<std::tuple<BoardKind, BothFlagsCase>> {};

TEST_P(BothDirections, FirstDataPhaseDecidesInEveryMode) {
    const auto [mode, c] = GetParam();
    Scene scene(mode, c.options);
    auto& disk = scene.addDisk(kDisk);
    scene.boot();
    expectServedAfter(scene, kDisk, 0);  // negotiated: the selection may carry the command
    if (c.disconnect) {
        disk.fail(scsi::Fault::DisconnectAfterCommand, once());
    }

    constexpr std::uint32_t kLba = 300;
    std::vector<std::uint8_t> data(16 * kBlock);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    const std::vector<std::uint8_t> written = data;
    if (!c.write) {
        data.assign(data.size(), 0);
    }
    port::Request r;
    r.target = kDisk;
    r.cdb = c.write ? write10(kLba, 16) : read10(kLba, 16);
    r.flags = SRB_FLAGS_UNSPECIFIED_DIRECTION;
    r.length = static_cast<std::uint32_t>(data.size());
    r.dataOut = data;
    const auto id = scene.port->submit(r);
    ASSERT_TRUE(scene.port->run());
    const port::Result& res = scene.port->result(id);
    EXPECT_EQ(res.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_FALSE(res.timedOut);
    EXPECT_EQ(res.length, data.size());
    if (c.write) {
        EXPECT_EQ(scene.stored(kDisk, kLba, data.size()), written);
    } else {
        EXPECT_EQ(res.data, Scene::image(kDisk, kLba, data.size()));
    }
    EXPECT_EQ(scene.port->resetsDetected(), 0);
    scene.expectInvariants();
}

INSTANTIATE_TEST_SUITE_P(Cases, BothDirections,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(kBothFlags)),
                         ModeAndCaseName());

class HostileCallerModes : public ::testing::TestWithParam<BoardKind> {};

// A caller whose buffer is shorter than its command asks for (none at all, or a few blocks of
// eight): the target's surplus is thrown away (read) or padded with zeros (write) until it
// changes phase, the request ends with DATA_OVERRUN and the length that really moved, no byte
// lands outside the buffer, and the bus is not reset, so no other request suffers.
struct OverrunCase {
    const char* name;
    bool write;
    std::uint32_t flags;
    std::uint32_t length;  // of the buffer; the command asks for 8 blocks
};
const OverrunCase kOverruns[] = {
    {"ReadIntoNoBuffer", false, SRB_FLAGS_DATA_IN, 0},
    {"ReadWithoutDirection", false, SRB_FLAGS_NO_DATA_TRANSFER, 0},
    {"ReadIntoThreeBlocks", false, SRB_FLAGS_DATA_IN, 3 * kBlock},
    {"ReadIntoAnOddLength", false, SRB_FLAGS_DATA_IN, 3 * kBlock + 100},
    {"WriteFromNoBuffer", true, SRB_FLAGS_DATA_OUT, 0},
    {"WriteFromTwoBlocks", true, SRB_FLAGS_DATA_OUT, 2 * kBlock},
};

class ShortBuffer : public ::testing::TestWithParam<std::tuple<BoardKind, OverrunCase>> {};

TEST_P(ShortBuffer, SurplusIsDrainedAndTheRequestEndsWithDataOverrun) {
    const auto [mode, c] = GetParam();
    Scene scene(mode);
    scene.addDisk(kDisk);
    scene.addDisk(kOther);
    scene.boot();
    expectServedAfter(scene, kDisk, 0);

    constexpr std::uint32_t kLba = 500;
    constexpr std::uint32_t kAsked = 8 * kBlock;
    port::Request r;
    r.target = kDisk;
    r.cdb = c.write ? write10(kLba, 8) : read10(kLba, 8);
    r.flags = c.flags;
    r.length = c.length;
    r.dataOut.resize(c.length);
    for (std::size_t i = 0; i < r.dataOut.size(); ++i) {
        r.dataOut[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    const std::vector<std::uint8_t> sent = r.dataOut;
    const auto id = scene.port->submit(r);
    // Another disk's request at the same time comes through untouched.
    const auto other = scene.submit(read10(9, 4), 4 * kBlock, SRB_FLAGS_DATA_IN, kOther);
    ASSERT_TRUE(scene.port->run());

    const port::Result& res = scene.port->result(id);
    EXPECT_EQ(res.srbStatus, SRB_STATUS_DATA_OVERRUN);
    EXPECT_FALSE(res.timedOut);
    EXPECT_EQ(res.length, c.length);
    if (c.write) {
        std::vector<std::uint8_t> expected = sent;
        expected.resize(kAsked, 0);  // the pad bytes
        EXPECT_EQ(scene.stored(kDisk, kLba, kAsked), expected);
    } else {
        EXPECT_EQ(res.data, Scene::image(kDisk, kLba, c.length));
    }
    EXPECT_EQ(scene.port->result(other).srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(scene.port->result(other).data, Scene::image(kOther, 9, 4 * kBlock));
    EXPECT_EQ(scene.port->resetsDetected(), 0);
    expectServedAfter(scene, kDisk, 0);
    scene.expectInvariants();
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortBuffer,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(kOverruns)),
                         ModeAndCaseName());

// A target that never leaves the data phase of a request with no room: the draining is bounded,
// and the connection still ends (by the interrupt limit of a connection, with a reset) with the
// request handed back once.
TEST_P(HostileCallerModes, EndlessSurplusStillEnds) {
    Scene scene(GetParam(), "/async");
    scene.recordNothing();
    scsi::TargetSettings ts;
    ts.id = 2;
    scsi::ScriptedTarget endless(scene.bus, ts, scsi::DeviceType::DirectAccess);
    scene.bus.attach(endless);
    scene.boot();
    scsi::Script script;
    script.receive(scsi::Phase::MessageOut, 1).receive(scsi::Phase::Command, 10);
    for (int i = 0; i < 80; ++i) {  // 320 KiB, far beyond any bound of the draining
        script.send(scsi::Phase::DataIn, std::vector<std::uint8_t>(4096, 0x77));
    }
    script.status(scsi::status::Good).messageIn({scsi::msg::CommandComplete}).busFree();
    endless.play(script);

    port::Request r;
    r.target = 2;
    r.cdb = read10(0, 1);
    r.flags = SRB_FLAGS_DATA_IN;
    r.length = 0;
    r.timeOutSeconds = 30;
    const auto id = scene.port->submit(r);
    ASSERT_TRUE(scene.port->run());
    EXPECT_TRUE(scene.port->result(id).completed);
    EXPECT_NE(scene.port->result(id).srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(scene.port->errors().empty()) << scene.port->errors().front();
}

// A target that sends more than the request has room for and pauses inside the surplus, as long
// as it likes: the surplus is thrown away at the target's pace, with no time-out of the driver's
// and no reset, the request ends with DATA_OVERRUN and the length really moved, and the
// controller is left as it was found, so that the next read of a healthy disk succeeds. The same
// pause inside wanted data (a buffer large enough) is an ordinary read.
struct SurplusPauseCase {
    const char* name;
    std::uint32_t length;  // of the buffer
    std::uint32_t before;  // bytes sent before the pause
    std::uint32_t after;   // bytes sent after it (0: the target goes on to STATUS)
    std::uint64_t pauseNs;
};
const SurplusPauseCase kSurplusPauses[] = {
    // A whole drain chunk of surplus, then the pause, then STATUS.
    {"PauseAfterAFullChunk", kBlock, kBlock + 4096, 0, 8'000'000},
    {"PauseAfterAFullChunkNoBuffer", 0, 4096, 0, 8'000'000},
    {"LongPauseInsideSurplus", kBlock, kBlock + 100, 1000, 10'000'000},
    {"LongPauseInsideWantedData", 2 * kBlock, kBlock, kBlock, 10'000'000},
};

class SurplusPause : public ::testing::TestWithParam<std::tuple<BoardKind, SurplusPauseCase>> {};

TEST_P(SurplusPause, FollowsTheTargetAndLeavesTheControllerAsFound) {
    const auto [mode, c] = GetParam();
    constexpr std::uint8_t kScripted = 2;
    Scene scene(mode, "/async");
    scene.addDisk(kDisk);
    scsi::TargetSettings ts;
    ts.id = kScripted;
    scsi::ScriptedTarget scripted(scene.bus, ts, scsi::DeviceType::DirectAccess);
    scene.bus.attach(scripted);
    scene.boot();
    expectServedAfter(scene, kDisk, 0);

    std::vector<std::uint8_t> sent(c.before + c.after);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<std::uint8_t>(i * 11 + 3);
    }
    scsi::Script script;
    script.receive(scsi::Phase::MessageOut, 1)
        .receive(scsi::Phase::Command, 10)
        .send(scsi::Phase::DataIn, {sent.begin(), sent.begin() + c.before})
        .wait(c.pauseNs);
    if (c.after != 0) {
        script.send(scsi::Phase::DataIn, {sent.begin() + c.before, sent.end()});
    }
    script.status(scsi::status::Good).messageIn({scsi::msg::CommandComplete}).busFree();
    scripted.play(script);

    port::Request r;
    r.target = kScripted;
    r.cdb = read10(0, 1);
    r.flags = SRB_FLAGS_DATA_IN;
    r.length = c.length;
    const std::uint64_t start = scene.machine.now();
    const auto id = scene.port->submit(r);
    ASSERT_TRUE(scene.port->run());
    const port::Result& res = scene.port->result(id);
    const bool surplus = sent.size() > c.length;
    EXPECT_EQ(res.srbStatus, surplus ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS);
    EXPECT_FALSE(res.timedOut);
    EXPECT_EQ(res.length, c.length);
    EXPECT_EQ(res.data, std::vector<std::uint8_t>(sent.begin(), sent.begin() + c.length));
    // The pause and the bytes, and little more.
    EXPECT_LT(scene.machine.now() - start, c.pauseNs + 20'000'000);

    expectServedAfter(scene, kDisk, 40);
    EXPECT_EQ(scene.port->resetsDetected(), 0);
    scene.expectInvariants();
}

INSTANTIATE_TEST_SUITE_P(Cases, SurplusPause,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(kSurplusPauses)),
                         ModeAndCaseName());

// A write whose buffer holds less than the command asks for (one block of eight, or none): when
// the buffer runs out the driver raises ATN and sends ABORT, so that the target clears the
// command, instead of making up the rest. Whatever the target still takes before it answers ATN
// is filler; a target that finishes its data phase before it looks at ATN (as the simulated disk
// does) writes it all the same, so only the caller's own bytes are checked here. The request
// ends at the target's bus free, at once,
// with DATA_OVERRUN and the length that left the buffer; no reset, and the disk serves the next
// request.
struct ShortWriteCase {
    const char* name;
    std::uint32_t length;
};
const ShortWriteCase kShortWrites[] = {{"OneBlockOfEight", kBlock}, {"NoBuffer", 0}};

class ShortWrite : public ::testing::TestWithParam<std::tuple<BoardKind, ShortWriteCase>> {};

TEST_P(ShortWrite, IsAbortedWhenTheBufferRunsOut) {
    const auto [mode, c] = GetParam();
    Scene scene(mode);
    scene.addDisk(kDisk);
    scene.boot();
    expectServedAfter(scene, kDisk, 0);

    constexpr std::uint32_t kLba = 700;
    port::Request r;
    r.target = kDisk;
    r.cdb = write10(kLba, 8);
    r.flags = SRB_FLAGS_DATA_OUT;
    r.length = c.length;
    r.dataOut.resize(c.length);
    for (std::size_t i = 0; i < r.dataOut.size(); ++i) {
        r.dataOut[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    const std::vector<std::uint8_t> given = r.dataOut;
    const std::size_t mark = scene.machine.trace().mark();
    const std::uint64_t start = scene.machine.now();
    const auto id = scene.port->submit(r);
    ASSERT_TRUE(scene.port->run());

    const port::Result& res = scene.port->result(id);
    EXPECT_EQ(res.srbStatus, SRB_STATUS_DATA_OVERRUN);
    EXPECT_FALSE(res.timedOut);
    EXPECT_EQ(res.length, c.length);
    EXPECT_LT(scene.machine.now() - start, 50'000'000u);
    EXPECT_EQ(scene.stored(kDisk, kLba, c.length), given);
    EXPECT_EQ(scene.machine.trace().since(mark, "target0", "abort").size(), 1u);
    // ATN went up once the caller's bytes were on the bus, before any byte of filler.
    std::size_t dataOut = 0;
    bool atnAfterTheCallersBytes = false;
    for (const auto& e : scene.machine.trace().since(mark, "bus")) {
        if (e.event == "out" && e.value(0) == kPhaseDataOut) {
            dataOut += e.value(1);
        } else if (e.event == "atn-on") {
            atnAfterTheCallersBytes = dataOut == c.length;
            break;
        }
    }
    EXPECT_TRUE(atnAfterTheCallersBytes) << dataOut << " DATA OUT bytes before ATN";
    EXPECT_EQ(scene.port->resetsDetected(), 0);
    expectServedAfter(scene, kDisk, 0);
    scene.expectInvariants();
}

INSTANTIATE_TEST_SUITE_P(Cases, ShortWrite,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(kShortWrites)),
                         ModeAndCaseName());

class HostileCaller : public ::testing::TestWithParam<BoardKind> {};

// The port driver resets the bus while the controller has an interrupt pending (here the one a
// reset from another device left): the Disconnect is not written over it, so the controller
// sees no command while INT, and the disk is served afterwards.
TEST_P(HostileCaller, ResetBusOverAPendingInterruptIsTakenByTheController) {
    Scene scene(GetParam());
    scene.addDisk(kDisk);
    scene.boot();
    expectServedAfter(scene, kDisk, 0);

    scene.bus.reset();
    const int level = scene.port->interruptLevel();
    ASSERT_TRUE(scene.machine.scheduler().runUntil(
        [&] { return scene.machine.interrupts().asserted(level); }, 10'000'000));
    scene.port->resetBus();

    expectServedAfter(scene, kDisk, 16);
    scene.expectInvariants();
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileCallerModes, ::testing::ValuesIn(kModes),
                         [](const auto& p) { return modeName(p.param); });
INSTANTIATE_TEST_SUITE_P(Modes, HostileCaller, ::testing::ValuesIn(kModes),
                         [](const auto& p) { return modeName(p.param); });

// "/fifomax" past what the 24-bit transfer count carries: the adapter reports the largest whole
// KB the count can carry, and a read of exactly that length succeeds byte for byte.
TEST(LongestTransfer, FifomaxIsCappedAtTheTransferCountAndThatLengthIsRead) {
    MachineSettings big;
    big.memorySize = 40u << 20;
    Scene scene(BoardKind::Fifo, "/fifomax=65536", {}, big);
    constexpr std::uint32_t kLongest = 0xFFFFFF / 1024 * 1024;
    scene.addDisk(kDisk, {}, kLongest / kBlock + 64);
    scene.portSettings.defaultTimeOutSeconds = 60;  // 16 MiB through the FIFO port takes ~20 s
    // Nothing here reads the bus's or DMA's events: with them off, the 16 MiB move runs the way
    // long runs do, in runs, instead of keeping an event per FIFO access.
    scene.machine.trace().setEnabled(TraceCategory::Bus, false);
    scene.machine.trace().setEnabled(TraceCategory::Dma, false);
    scene.boot();
    ASSERT_EQ(scene.port->configuration().MaximumTransferLength, kLongest);

    std::vector<std::uint8_t> data(kLongest);
    const Outcome out =
        scene.runRequest(read10(1, static_cast<std::uint16_t>(kLongest / kBlock)), data);
    EXPECT_EQ(out.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_FALSE(scene.lastTimedOut);
    EXPECT_EQ(out.length, kLongest);
    EXPECT_TRUE(data == Scene::image(kDisk, 1, kLongest)) << "data differ";
    scene.expectInvariants();
}

}  // namespace
}  // namespace cbus::e2e
