// DirectSound devices opened and closed on several threads of one process at
// once, with and without the control. Under Wine 8 the device that all
// DirectSound objects of a process share is looked up and released without
// one lock around both, and such a process crashes within seconds
// (IMMDevice_Release or secondarybuffer_create reading near address 0).
// The plain loop is disabled: it shows the platform's own race. Controls on
// several threads take one process-wide lock around opening and closing
// their devices, and must survive the same treatment.
#include <windows.h>
#include <dsound.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/process_counters.h"
#include "fuzz/watchdog.h"
#include "support/control_fixture.h"
#include "support/test_media.h"

namespace {

// Long enough for the unguarded race to show (it crashed within seconds),
// short enough that the thousands of streams it opens do not unsettle the
// sound server for the recorded tests after it.
constexpr DWORD kRunMs = 2000;
constexpr int kThreads = 4;

std::atomic<long> g_rounds{0};

DWORD WINAPI PlainLoop(void*) {
    const DWORD end = ::GetTickCount() + kRunMs;
    WAVEFORMATEX wfx{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
    while (static_cast<LONG>(end - ::GetTickCount()) > 0) {
        IDirectSound8* ds = nullptr;
        if (FAILED(::DirectSoundCreate8(nullptr, &ds, nullptr)) || !ds) continue;
        ds->SetCooperativeLevel(::GetDesktopWindow(), DSSCL_PRIORITY);
        DSBUFFERDESC primary{sizeof(DSBUFFERDESC), DSBCAPS_PRIMARYBUFFER, 0, 0, nullptr, GUID_NULL};
        IDirectSoundBuffer* p = nullptr;
        ds->CreateSoundBuffer(&primary, &p, nullptr);
        DSBUFFERDESC ring{sizeof(DSBUFFERDESC), DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS, 176400, 0, &wfx,
                          GUID_NULL};
        IDirectSoundBuffer* b = nullptr;
        ds->CreateSoundBuffer(&ring, &b, nullptr);
        if (b) b->Play(0, 0, DSBPLAY_LOOPING);
        ::Sleep(g_rounds % 3);
        if (b) b->Release();
        if (p) p->Release();
        ds->Release();
        ++g_rounds;
    }
    return 0;
}

DWORD WINAPI ControlLoop(void*) {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    if (tavel_test::CreateControl(&c) == S_OK) {
        auto* block = tavel_test::MakeBlock(tavel_test::MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), 17640);
        const DWORD end = ::GetTickCount() + kRunMs;
        while (static_cast<LONG>(end - ::GetTickCount()) > 0) {
            c->StartPlay();
            c->SendData(static_cast<IDataBlock*>(block));
            ::Sleep(g_rounds % 3);
            c->StopPlay();
            ++g_rounds;
        }
        block->Release();
        c->Release();
    }
    ::CoUninitialize();
    return 0;
}

void RunOnThreads(LPTHREAD_START_ROUTINE loop) {
    fuzz::StartWatchdog(10000);  // and the crash report
    g_rounds = 0;
    std::vector<HANDLE> threads;
    for (int i = 0; i < kThreads; ++i) threads.push_back(::CreateThread(nullptr, 0, loop, nullptr, 0, nullptr));
    EXPECT_EQ(::WaitForMultipleObjects(kThreads, threads.data(), TRUE, 3 * kRunMs), WAIT_OBJECT_0);
    for (HANDLE t : threads) ::CloseHandle(t);
    std::printf("%ld opens and closes on %d threads\n", g_rounds.load(), kThreads);
    EXPECT_GT(g_rounds.load(), 0);
}

TEST(DeviceOnSeveralThreads, DISABLED_PlainDirectSound) { RunOnThreads(&PlainLoop); }

// One thread, for TAVEL_PLAIN_SECONDS (default 4): the handles a plain
// DirectSound loop holds before and after, to run while the sound server is
// killed and started again from outside.
TEST(DeviceOnOneThread, DISABLED_PlainDirectSoundHandles) {
    const char* s = std::getenv("TAVEL_PLAIN_SECONDS");
    const DWORD seconds = s ? static_cast<DWORD>(std::atoi(s)) : 4;
    PlainLoop(nullptr);  // warm
    const long before = tavel_test::CountProcessHandles();
    const DWORD end = ::GetTickCount() + seconds * 1000;
    while (static_cast<LONG>(end - ::GetTickCount()) > 0) PlainLoop(nullptr);
    const long after = tavel_test::CountProcessHandles();
    std::printf("plain DirectSound: %ld opens and closes, handles %ld before, %ld after\n", g_rounds.load(), before, after);
    EXPECT_LE(after, before + 4);
}

TEST(DeviceOnSeveralThreads, ControlsStartAndStop) { RunOnThreads(&ControlLoop); }

}  // namespace
