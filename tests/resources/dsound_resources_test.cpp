// The same lives on Wine's real DirectSound, playing into the private null
// sink with every worker running: hundreds of create, play and release
// cycles, and sixteen controls playing at once in one process. Wine's own
// audio threads come and go with the device, so counting starts after a
// warm-up and ends once they have gone.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "resources/resource_check.h"
#include "support/control_fixture.h"
#include "support/noise_stimulus.h"
#include "support/recording_sink.h"

using namespace tavel_test;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<BYTE>& Noise() {
    static const std::vector<BYTE> pcm = SeededNoisePcm16(11, 8820);  // 200 ms
    return pcm;
}

HRESULT SendNoise(IRIRevuvu2* c, size_t offset, size_t bytes) {
    TestBlock* b = MakeBlockFrom(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), Noise(), offset, bytes);
    const HRESULT hr = c->SendData(static_cast<IDataBlock*>(b));
    b->Release();
    return hr;
}

LONGLONG CurrentSample(IRIRevuvu2* c) {
    LONGLONG v = -1;
    c->get_CurrentSample(&v);
    return v;
}

// Created, connected, started with a short ring and fed 200 ms in four
// blocks.
tavel::CComObject<CRIRevuvu2>* StartedControl(RecordingSink& sink) {
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    EXPECT_EQ(CreateControl(&c), S_OK);
    if (!c) return nullptr;
    EXPECT_NE(Connect(c->Self(), &sink), 0u);
    c->put_DSBufferSize(100);
    c->put_RequestInterval(2);
    EXPECT_EQ(c->StartPlay(), S_OK);
    const size_t quarter = Noise().size() / 4;
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(SendNoise(c, k * quarter, quarter), S_OK);
    return c;
}

bool WaitUntilPlaying(IRIRevuvu2* c, DWORD timeoutMs) {
    const DWORD start = ::GetTickCount();
    while (CurrentSample(c) <= 0) {
        if (::GetTickCount() - start > timeoutMs) return false;
        ::Sleep(2);
    }
    return true;
}

class RealDsResources : public ::testing::Test {
protected:
    EventLog log;
    RecordingSink sink{1, log};
};

TEST_F(RealDsResources, HundredsOfCreatePlayReleaseLeaveNothing) {
    auto life = [&](int i) {
        tavel::CComObject<CRIRevuvu2>* c = StartedControl(sink);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(WaitUntilPlaying(c, 1000)) << "life " << i << " never played";
        if (i % 2) {
            EXPECT_EQ(c->StopPlay(), S_OK);
        }
        EXPECT_EQ(ReleaseLast(c), 0u);
        EXPECT_EQ(sink.Refs(), 1);
    };
    for (int i = 0; i < 5; ++i) life(i);
    ASSERT_FALSE(HasFailure());
    log.Take();
    const ProcessCounts before = SettledCounts(TakeProcessCounts(), Tolerance{});
    const auto t0 = Clock::now();
    constexpr int kLives = 200;
    for (int i = 0; i < kLives && !HasFailure(); ++i) {
        life(i);
        if (i % 50 == 49) {
            log.Take();
            std::printf("%s\n", Describe("real", before, TakeProcessCounts()).c_str());
        }
    }
    std::printf("%d lives in %.2f s\n", kLives, std::chrono::duration<double>(Clock::now() - t0).count());
    EXPECT_TRUE(CameBackTo("real DirectSound lives", before, Tolerance{0, 0, kHeapStepBytes}));
}

TEST_F(RealDsResources, SixteenControlsPlayingAtOnceLeaveNothing) {
    constexpr int kControls = 16;
    auto round = [&] {
        std::vector<tavel::CComObject<CRIRevuvu2>*> controls;
        for (int i = 0; i < kControls; ++i) controls.push_back(StartedControl(sink));
        for (auto* c : controls) {
            ASSERT_NE(c, nullptr);
            EXPECT_TRUE(WaitUntilPlaying(c, 1000));
        }
        ::Sleep(150);
        // Each connection holds the sink once; a control firing an event
        // holds it once more for the firing's length, and with sixteen
        // controls ticking every 2 ms one of them often is. A reference
        // kept for good never lets the count come down to this.
        LONG refs = sink.Refs();
        for (int i = 0; i < 500 && refs != 1 + kControls; ++i) {
            ::Sleep(1);
            refs = sink.Refs();
        }
        EXPECT_EQ(refs, 1 + kControls);
        for (auto*& c : controls) EXPECT_EQ(ReleaseLast(c), 0u);
        EXPECT_EQ(sink.Refs(), 1);
        log.Take();
    };
    round();  // warm-up
    ASSERT_FALSE(HasFailure());
    const ProcessCounts before = SettledCounts(TakeProcessCounts(), Tolerance{});
    for (int i = 0; i < 3 && !HasFailure(); ++i) round();
    // Now and then (about one run in five) Wine's DirectSound keeps one
    // thread of its own for a while after sixteen streams closed at once,
    // with its handles and stack (3 handles, 3.2 to 3.9 MB). One of ours
    // left behind would be one per control and round: 48 here.
    const ProcessCounts after = SettledCounts(before, Tolerance{0, 0, kHeapStepBytes});
    if (after.threads > before.threads)
        for (DWORD id : ThreadIds()) std::printf("%s\n", ThreadOrigin(id).c_str());
    EXPECT_TRUE(CameBackTo("sixteen at once", before, Tolerance{1, 4, kHeapStepBytes + 4 * 1024 * 1024}));
}

}  // namespace
