// The port driver's checks of the driver's side of the contract: they must reach the tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/e2e/scene.h"

namespace cbus::e2e {
namespace {

TEST(PortContract, CompletionOfARequestNeverHandedOverIsAnError) {
    Scene scene(BoardKind::Window);
    scene.addDisk(0);
    scene.boot();
    ASSERT_TRUE(scene.port->errors().empty());
    SCSI_REQUEST_BLOCK stranger{};
    ScsiPortNotification(RequestComplete, nullptr, &stranger);
    ASSERT_EQ(scene.port->errors().size(), 1u);
}

TEST(PortContract, SecondCompletionOfARequestIsAnError) {
    Scene scene(BoardKind::Window);
    scene.addDisk(0);
    scene.boot();
    port::Request r;
    r.cdb = read10(1, 1);
    r.flags = SRB_FLAGS_DATA_IN;
    r.length = kBlock;
    const auto id = scene.port->submit(r);
    ASSERT_TRUE(scene.port->run());
    ASSERT_EQ(scene.port->result(id).srbStatus, SRB_STATUS_SUCCESS);
    // A driver that kept a pointer to the finished request and completes it again.
    PSCSI_REQUEST_BLOCK done = scene.port->srbOf(id);
    ScsiPortNotification(RequestComplete, nullptr, done);
    ASSERT_EQ(scene.port->errors().size(), 1u);
    EXPECT_NE(scene.port->errors().front().find("twice"), std::string::npos);
}

TEST(PortContract, LongerThanTheMaximumTransferIsRefusedAtSubmission) {
    Scene scene(BoardKind::Window);
    scene.addDisk(0);
    scene.boot();
    port::Request r;
    r.cdb = read10(0, 129);
    r.flags = SRB_FLAGS_DATA_IN;
    r.length = scene.port->configuration().MaximumTransferLength + 512;
    EXPECT_THROW(scene.port->submit(r), std::invalid_argument);
}

TEST(PortContract, AccessToAPortNoMappingGaveIsAnError) {
    Scene scene(BoardKind::Window);
    scene.addDisk(0);
    scene.boot();
    (void)ScsiPortReadPortUchar(reinterpret_cast<PUCHAR>(static_cast<uintptr_t>(0x3F0)));
    ASSERT_EQ(scene.port->errors().size(), 1u);
}

// ---------------------------------------------------------------- memory no live request owns

// A read that has come back, and a second one still queued behind nothing: what a driver that
// kept the first one's pointers could touch after handing it back.
struct LateAccessScene : Scene {
    LateAccessScene() : Scene(BoardKind::Plain) {
        addDisk(0);
        boot();
        port::Request r;
        r.cdb = read10(1, 1);
        r.flags = SRB_FLAGS_DATA_IN;
        r.length = kBlock;
        done = port->submit(r);
        EXPECT_TRUE(port->run());
        EXPECT_EQ(port->result(done).srbStatus, SRB_STATUS_SUCCESS);
        EXPECT_TRUE(port->errors().empty());
        stale = static_cast<std::uint8_t*>(port->srbOf(done)->DataBuffer);
        staleAddress = static_cast<std::uint32_t>(stale - machine.memory().ram(0, 1).data());
    }
    // One more request run to the end: the port driver looks over given-back buffers after it.
    void runAnother() {
        std::vector<std::uint8_t> data(kBlock);
        runRequest(read10(2, 1), data);
    }
    bool reported(const std::string& words) const {
        for (const auto& e : port->errors()) {
            if (e.find(words) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    port::SimPort::RequestId done = 0;
    std::uint8_t* stale = nullptr;
    std::uint32_t staleAddress = 0;
};

struct LateAccess {
    const char* name;
    std::function<void(LateAccessScene&)> act;
    const char* reported;
};

const LateAccess kLateAccesses[] = {
    {"WriteThroughTheOldPointer", [](LateAccessScene& s) { s.stale[10] = 0x42; },
     "written after it came back"},
    {"PortStringReadIntoTheOldBuffer",
     [](LateAccessScene& s) {
         ScsiPortReadPortBufferUchar(reinterpret_cast<PUCHAR>(std::uintptr_t{kBase}), s.stale, 4);
     },
     "no live request owns"},
    {"PortStringWriteFromTheOldBuffer",
     [](LateAccessScene& s) {
         ScsiPortWritePortBufferUchar(reinterpret_cast<PUCHAR>(std::uintptr_t{kBase}), s.stale, 4);
     },
     "no live request owns"},
    {"DmaIntoTheOldBuffer",
     [](LateAccessScene& s) {
         s.machine.dma().program(3, s.staleAddress, 16, DmaDirection::FromDevice);
         const std::uint8_t bytes[16] = {};
         s.machine.dma().toMemory(3, bytes);
     },
     "DMA writes 16 bytes"},
    {"DmaFromTheOldBuffer",
     [](LateAccessScene& s) {
         s.machine.dma().program(3, s.staleAddress, 16, DmaDirection::ToDevice);
         std::uint8_t bytes[16];
         s.machine.dma().fromMemory(3, bytes);
     },
     "DMA reads 16 bytes"},
};

class LateAccessTest : public ::testing::TestWithParam<LateAccess> {};

TEST_P(LateAccessTest, ToABufferHandedBackIsAnError) {
    LateAccessScene scene;
    GetParam().act(scene);
    scene.runAnother();
    EXPECT_TRUE(scene.reported(GetParam().reported))
        << (scene.port->errors().empty() ? "no error" : scene.port->errors().front());
}

INSTANTIATE_TEST_SUITE_P(Accesses, LateAccessTest, ::testing::ValuesIn(kLateAccesses),
                         [](const auto& p) { return std::string(p.param.name); });

// Nobody looks until the written buffer's memory has left quarantine and been handed to a new
// request that fills it: the write is still reported.
TEST(LateAccess, WriteIsReportedAfterItsMemoryIsReused) {
    LateAccessScene scene;
    scene.stale[10] = 0x42;
    bool reused = false;
    for (std::size_t n = 0; !reused && n < 4 * port::BufferArena::kQuarantined; ++n) {
        const auto id = scene.submit(read10(2, 1), kBlock, SRB_FLAGS_DATA_IN, 0);
        const auto* buffer = static_cast<std::uint8_t*>(scene.port->srbOf(id)->DataBuffer);
        reused = scene.stale + 10 >= buffer && scene.stale + 10 < buffer + kBlock;
        ASSERT_TRUE(scene.port->run());
    }
    ASSERT_TRUE(reused) << "the memory was never handed out again: the case shows nothing";
    EXPECT_TRUE(scene.reported("written after it came back"));
}

// Where the driver moves a request's data with string or block moves, the port driver checks
// every move against the buffers it has handed over, and the buffer that held the last move
// answers first: once the request is back, a move into the same bytes is still reported.
TEST(LateAccess, MoveIntoABufferThatHeldTheLastMovesIsReported) {
    const struct {
        const char* name;
        BoardKind kind;
    } kinds[] = {{"FifoPort", BoardKind::Fifo}, {"Window", BoardKind::Window}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        Scene scene(k.kind);
        scene.addDisk(0);
        scene.boot();
        const auto id = scene.submit(read10(1, 1), kBlock, SRB_FLAGS_DATA_IN, 0);
        auto* stale = static_cast<std::uint8_t*>(scene.port->srbOf(id)->DataBuffer);
        ASSERT_TRUE(scene.port->run());
        ASSERT_EQ(scene.port->result(id).srbStatus, SRB_STATUS_SUCCESS);
        ASSERT_TRUE(scene.port->errors().empty()) << scene.port->errors().front();
        ScsiPortReadPortBufferUchar(reinterpret_cast<PUCHAR>(std::uintptr_t{kBase}), stale, 4);
        const auto& errors = scene.port->errors();
        EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                                [](const std::string& e) {
                                    return e.find("no live request owns") != std::string::npos;
                                }),
                  1);
    }
}

// A live request's buffer lies between guard bytes: a write just outside it, on either side, is
// reported when the request comes back; a write at its own first or last byte is not.
struct StrayWrite {
    const char* name;
    std::int64_t offset;  // from the buffer's first byte
    bool outside;
};

TEST(PortContract, WriteJustOutsideALiveBufferIsReportedAndInsideIsNot) {
    constexpr auto kGuard = static_cast<std::int64_t>(port::BufferArena::kGuard);
    const StrayWrite writes[] = {
        {"FirstByteOfTheLeadingGuard", -kGuard, true},
        {"ByteBeforeTheBuffer", -1, true},
        {"ByteAfterTheBuffer", kBlock, true},
        {"LastByteOfTheTrailingGuard", kBlock + kGuard - 1, true},
        {"FirstByteOfTheBuffer", 0, false},
        {"LastByteOfTheBuffer", kBlock - 1, false},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.name);
        Scene scene(BoardKind::Plain);
        scene.addDisk(0);
        scene.boot();
        const auto id = scene.submit(read10(1, 1), kBlock, SRB_FLAGS_DATA_IN, 0);
        auto* buffer = static_cast<std::uint8_t*>(scene.port->srbOf(id)->DataBuffer);
        buffer[w.offset] ^= 0xFF;
        ASSERT_TRUE(scene.port->run());
        EXPECT_EQ(scene.port->result(id).srbStatus, SRB_STATUS_SUCCESS);
        bool reported = false;
        for (const auto& e : scene.port->errors()) {
            reported = reported || e.find("outside its buffer") != std::string::npos;
        }
        EXPECT_EQ(reported, w.outside);
    }
}

// A DATA OUT buffer the caller filled only in part holds zeros after the caller's bytes, also
// when its memory last held another request's buffer (given back, poisoned, then reused).
TEST(PortContract, ShortDataOutIsZeroFilledInReusedMemory) {
    Scene scene(BoardKind::Plain);
    scene.addDisk(0);
    scene.boot();
    // Enough requests to cycle given-back buffers out of quarantine and back into use.
    for (std::uint32_t n = 0; n < 2 * port::BufferArena::kQuarantined; ++n) {
        std::vector<std::uint8_t> data(kBlock);
        ASSERT_EQ(scene.runRequest(read10(n, 1), data).srbStatus, SRB_STATUS_SUCCESS);
    }
    constexpr std::size_t kGiven = 100;
    port::Request r;
    r.cdb = write10(40, 1);
    r.flags = SRB_FLAGS_DATA_OUT;
    r.length = kBlock;
    r.dataOut.assign(kGiven, 0x5A);
    const auto id = scene.port->submit(std::move(r));
    ASSERT_TRUE(scene.port->run());
    ASSERT_EQ(scene.port->result(id).srbStatus, SRB_STATUS_SUCCESS);
    std::vector<std::uint8_t> want(kBlock, 0);
    std::fill_n(want.begin(), kGiven, std::uint8_t{0x5A});
    EXPECT_EQ(scene.stored(0, 40, kBlock), want);
    scene.expectInvariants();
}

// A mapping made for one live request that reaches into another's buffer, or past its own.
TEST(PortContract, DmaMappingOutsideTheMappedRequestsBufferIsAnError) {
    Scene scene(BoardKind::Plain);
    scene.addDisk(0);
    scene.boot();
    const auto first = scene.submit(read10(1, 1), kBlock, SRB_FLAGS_DATA_IN, 0);
    const auto second = scene.submit(read10(2, 1), kBlock, SRB_FLAGS_DATA_IN, 0);
    auto* a = static_cast<std::uint8_t*>(scene.port->srbOf(first)->DataBuffer);
    auto* b = static_cast<std::uint8_t*>(scene.port->srbOf(second)->DataBuffer);
    ScsiPortIoMapTransfer(nullptr, scene.port->srbOf(first), b, 16);
    ScsiPortIoMapTransfer(nullptr, scene.port->srbOf(first), a + kBlock - 8, 16);
    // Neither request was handed to the driver yet: no mapping may be made for them.
    EXPECT_EQ(scene.port->errors().size(), 2u);
    ASSERT_TRUE(scene.port->run());
}

// The same checks stay quiet over a long mixed run, and a run keeps only what is live.
TEST(PortContract, LongRunRaisesNothingAndHoldsOnlyLiveRequests) {
    for (BoardKind mode : kModes) {
        SCOPED_TRACE(modeName(mode));
        Scene scene(mode);
        scene.machine.trace().setRecording(false);
        scene.addDisk(0);
        scene.boot();
        for (std::uint32_t n = 0; n < 600; ++n) {
            const bool write = n % 3 == 0;
            const auto blocks = static_cast<std::uint16_t>(1 + n % 8);
            port::Request r;
            r.cdb = write ? write10(n % 512, blocks) : read10(n % 512, blocks);
            r.flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
            r.length = blocks * kBlock;
            r.dataOut.assign(r.length, static_cast<std::uint8_t>(n));
            const auto id = scene.port->submit(std::move(r));
            ASSERT_TRUE(scene.port->run());
            if (n % 2 == 0) {
                const auto taken = scene.port->take(id);
                ASSERT_TRUE(taken.has_value());
                EXPECT_EQ(taken->srbStatus, SRB_STATUS_SUCCESS);
                EXPECT_FALSE(scene.port->take(id).has_value()) << "taken twice";
                EXPECT_THROW((void)scene.port->result(id), std::out_of_range);
            }
        }
        scene.expectInvariants();
        EXPECT_EQ(scene.port->liveRequests(), 0u);
        EXPECT_EQ(scene.port->bufferBytesInUse(), 0u);
        EXPECT_LE(scene.port->heldResults(), scene.portSettings.resultsKept);
    }
}

}  // namespace
}  // namespace cbus::e2e
