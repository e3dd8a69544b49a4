// Measures how the platform's DirectSound moves a short ring's cursors and
// when it signals the ring's notification positions: opens the default
// device the way the control does (44100 Hz stereo 16-bit, a looping ring
// with ten evenly spaced positions on one auto-reset event), pre-fills part
// of the ring, plays it and, for PLAY_MS, records every wake-up of a thread
// waiting on the event and every change of the play cursor seen by a 1 ms
// poll. A measuring tool, not a test.
//
//   notify_probe RING_MS [PREFILL_MS] [PLAY_MS] [OPEN_TO_PLAY_MS]
//
// OPEN_TO_PLAY_MS is the pause between opening the device and Play (0: Play
// at once, as a host that sends its first block right after StartPlay).
// Prints one line per event ("wake T play write", "move T play write
// advanced", or "device T play write" when the primary buffer's cursors
// change), times in milliseconds from Play, then a summary line.
#include <windows.h>
#include <mmreg.h>
#include <dsound.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

LARGE_INTEGER g_frequency, g_start;

double NowMs() {
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - g_start.QuadPart) * 1000.0 / static_cast<double>(g_frequency.QuadPart);
}

struct Sample {
    char kind;  // 'w' wake, 'm' ring cursor moved, 'p' device (primary) cursor moved
    double ms;
    DWORD play, write;
};

struct Shared {
    IDirectSoundBuffer* ring = nullptr;
    HANDLE event = nullptr;
    std::atomic<bool> stop{false};
    std::vector<Sample> wakes;
};

DWORD WINAPI WaitThread(void* p) {
    auto* s = static_cast<Shared*>(p);
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    while (!s->stop.load()) {
        if (::WaitForSingleObject(s->event, 100) != WAIT_OBJECT_0) continue;
        DWORD play = 0, write = 0;
        s->ring->GetCurrentPosition(&play, &write);
        s->wakes.push_back({'w', NowMs(), play, write});
    }
    return 0;
}

int Fail(const char* step, HRESULT hr) {
    std::printf("failed: %s 0x%08lX\n", step, static_cast<unsigned long>(hr));
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: notify_probe RING_MS [PREFILL_MS] [PLAY_MS] [OPEN_TO_PLAY_MS]\n");
        return 64;
    }
    const DWORD ringMs = std::strtoul(argv[1], nullptr, 0);
    const DWORD prefillMs = argc > 2 ? std::strtoul(argv[2], nullptr, 0) : ringMs;
    const DWORD playMs = argc > 3 ? std::strtoul(argv[3], nullptr, 0) : 300;
    const DWORD openToPlayMs = argc > 4 ? std::strtoul(argv[4], nullptr, 0) : 0;
    ::QueryPerformanceFrequency(&g_frequency);
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = 2;
    wfx.nSamplesPerSec = 44100;
    wfx.wBitsPerSample = 16;
    wfx.nBlockAlign = 4;
    wfx.nAvgBytesPerSec = 44100 * 4;

    IDirectSound8* device = nullptr;
    HRESULT hr = ::DirectSoundCreate8(nullptr, &device, nullptr);
    if (FAILED(hr)) return Fail("DirectSoundCreate8", hr);
    if (FAILED(hr = device->SetCooperativeLevel(::GetForegroundWindow(), DSSCL_PRIORITY)))
        return Fail("SetCooperativeLevel", hr);
    DSBUFFERDESC pd{};
    pd.dwSize = sizeof(pd);
    pd.dwFlags = DSBCAPS_PRIMARYBUFFER | DSBCAPS_STICKYFOCUS;
    IDirectSoundBuffer* primary = nullptr;
    if (FAILED(hr = device->CreateSoundBuffer(&pd, &primary, nullptr))) return Fail("primary", hr);
    if (FAILED(hr = primary->SetFormat(&wfx))) return Fail("SetFormat", hr);
    // The primary buffer's cursors from the open on: its write cursor leads
    // its play cursor by what the device has buffered ahead.
    ::QueryPerformanceFrequency(&g_frequency);
    ::QueryPerformanceCounter(&g_start);
    for (;;) {
        DWORD play = 0, write = 0;
        const HRESULT h = primary->GetCurrentPosition(&play, &write);
        std::printf("primary %.2f 0x%08lX %lu %lu\n", NowMs(), static_cast<unsigned long>(h),
                    static_cast<unsigned long>(play), static_cast<unsigned long>(write));
        if (NowMs() >= openToPlayMs) break;
        ::Sleep(1);
    }

    const DWORD ringBytes = static_cast<DWORD>((176400ull * ringMs + 500) / 1000) & ~3u;
    DSBUFFERDESC rd{};
    rd.dwSize = sizeof(rd);
    rd.dwFlags = DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPOSITIONNOTIFY |
                 DSBCAPS_GLOBALFOCUS | DSBCAPS_GETCURRENTPOSITION2;
    rd.dwBufferBytes = ringBytes;
    rd.lpwfxFormat = &wfx;
    IDirectSoundBuffer* ring = nullptr;
    if (FAILED(hr = device->CreateSoundBuffer(&rd, &ring, nullptr))) return Fail("ring", hr);
    Shared shared;
    shared.ring = ring;
    shared.event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    IDirectSoundNotify* notify = nullptr;
    if (FAILED(hr = ring->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&notify))))
        return Fail("IDirectSoundNotify", hr);
    const DWORD intervalBytes = 4 * (ringBytes / 10 / 4);
    DSBPOSITIONNOTIFY positions[10];
    for (int k = 1; k <= 10; ++k) positions[k - 1] = {intervalBytes * k - 1, shared.event};
    if (FAILED(hr = notify->SetNotificationPositions(10, positions))) return Fail("SetNotificationPositions", hr);
    notify->Release();

    void* region = nullptr;
    DWORD regionBytes = 0;
    const DWORD prefillBytes = std::min(ringBytes, static_cast<DWORD>((176400ull * prefillMs + 500) / 1000) & ~3u);
    if (SUCCEEDED(ring->Lock(0, ringBytes, &region, &regionBytes, nullptr, nullptr, 0))) {
        auto* bytes = static_cast<short*>(region);
        for (DWORD i = 0; i < regionBytes / 2; ++i) bytes[i] = i * 2 < prefillBytes ? 1000 : 0;
        ring->Unlock(region, regionBytes, nullptr, 0);
    }

    std::vector<Sample> moves;
    moves.reserve(100000);
    shared.wakes.reserve(100000);
    ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    HANDLE waiter = ::CreateThread(nullptr, 0, &WaitThread, &shared, 0, nullptr);
    ::timeBeginPeriod(1);
    ::QueryPerformanceCounter(&g_start);
    if (FAILED(hr = ring->Play(0, 0, DSBPLAY_LOOPING))) return Fail("Play", hr);
    DWORD lastPlay = 0;
    uint64_t advanced = 0;
    // The device's own cursors beside the ring's: under Wine its write
    // cursor is how far it has mixed, and moves on at every pass even when
    // the ring's cursor comes back to where it was.
    DSBCAPS primaryCaps{};
    primaryCaps.dwSize = sizeof(primaryCaps);
    primary->GetCaps(&primaryCaps);
    std::printf("primary_bytes %lu\n", static_cast<unsigned long>(primaryCaps.dwBufferBytes));
    DWORD lastPrimaryWrite = 0xFFFFFFFFu;
    while (NowMs() < playMs) {
        DWORD play = 0, write = 0, primaryPlay = 0, primaryWrite = 0;
        ring->GetCurrentPosition(&play, &write);
        primary->GetCurrentPosition(&primaryPlay, &primaryWrite);
        if (primaryWrite != lastPrimaryWrite) {
            moves.push_back({'p', NowMs(), primaryPlay, primaryWrite});
            lastPrimaryWrite = primaryWrite;
        }
        if (play != lastPlay) {
            advanced += (play + ringBytes - lastPlay) % ringBytes;
            moves.push_back({'m', NowMs(), play, write});
            lastPlay = play;
        }
        ::Sleep(1);
    }
    shared.stop = true;
    ::WaitForSingleObject(waiter, INFINITE);
    ring->Stop();
    ::timeEndPeriod(1);

    std::vector<Sample> all = moves;
    all.insert(all.end(), shared.wakes.begin(), shared.wakes.end());
    std::sort(all.begin(), all.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
    DWORD prev = 0;
    double firstMove = -1, firstWake = -1, maxStepMs = 0, lastMoveMs = 0;
    DWORD firstStep = 0, maxStep = 0;
    for (const Sample& s : all) {
        if (s.kind == 'p') {
            std::printf("device %.2f %lu %lu\n", s.ms, static_cast<unsigned long>(s.play),
                        static_cast<unsigned long>(s.write));
        } else if (s.kind == 'm') {
            const DWORD step = (s.play + ringBytes - prev) % ringBytes;
            prev = s.play;
            if (firstMove < 0) firstMove = s.ms, firstStep = step;
            maxStep = std::max(maxStep, step);
            if (lastMoveMs > 0) maxStepMs = std::max(maxStepMs, s.ms - lastMoveMs);
            lastMoveMs = s.ms;
            std::printf("move %.2f %lu %lu %lu\n", s.ms, static_cast<unsigned long>(s.play),
                        static_cast<unsigned long>(s.write), static_cast<unsigned long>(step));
        } else {
            if (firstWake < 0) firstWake = s.ms;
            std::printf("wake %.2f %lu %lu\n", s.ms, static_cast<unsigned long>(s.play),
                        static_cast<unsigned long>(s.write));
        }
    }
    std::printf("summary ring_bytes=%lu interval_bytes=%lu prefill_bytes=%lu first_move_ms=%.2f first_step_bytes=%lu "
                "first_wake_ms=%.2f wakes=%zu moves=%zu max_step_bytes=%lu max_ms_between_moves=%.2f "
                "advanced_bytes=%llu\n",
                static_cast<unsigned long>(ringBytes), static_cast<unsigned long>(intervalBytes),
                static_cast<unsigned long>(prefillBytes), firstMove, static_cast<unsigned long>(firstStep), firstWake,
                shared.wakes.size(), static_cast<size_t>(std::count_if(moves.begin(), moves.end(), [](const Sample& m) { return m.kind == 'm'; })), static_cast<unsigned long>(maxStep), maxStepMs,
                static_cast<unsigned long long>(advanced));
    ring->Release();
    primary->Release();
    device->Release();
    ::CloseHandle(shared.event);
    ::CloseHandle(waiter);
    return 0;
}
