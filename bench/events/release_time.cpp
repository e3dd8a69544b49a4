// Release time of a playing control: create, StartPlay, send one block, let
// it run (run-ms plus a spread over one request interval), then time the last
// Release, which stops playback and ends the
// request timer, the notification thread and the dispatcher thread.
//
//   bench_release [--device fake|real|plain] [--runs N] [--run-ms MS] [--interval MS]
//
// fake: the scripted DirectSound of the tests (nothing is played; the cursors
//       stay where they are, the timer still ticks).
// real: Wine's DirectSound on the default device (the sound server the
//       environment points at, normally the private null sink).
// plain: the baseline for real: no control, the same DirectSound objects
//       made and played by hand (device, priority level, primary buffer in
//       the control's format, a one-second ring holding the same half
//       second), and the teardown timed: Stop, then the ring, the primary
//       buffer and the device released.
#include <windows.h>
#include <mmreg.h>
#include <dsound.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/events/bench_util.h"
#include "support/control_fixture.h"
#include "support/fake_dsound.h"
#include "support/noise_stimulus.h"
#include "support/test_media.h"

using namespace tavel_bench;

namespace {

// One plain playback's teardown, in ms; negative when it could not be set up.
double PlainTeardownMs(const WAVEFORMATEX& format, const std::vector<BYTE>& pcm, long playMs) {
    IDirectSound8* ds = nullptr;
    IDirectSoundBuffer* primary = nullptr;
    IDirectSoundBuffer* ring = nullptr;
    auto releaseAll = [&] {
        if (ring) ring->Release();
        if (primary) primary->Release();
        if (ds) ds->Release();
        ring = primary = nullptr;
        ds = nullptr;
    };
    if (FAILED(::DirectSoundCreate8(nullptr, &ds, nullptr)) ||
        FAILED(ds->SetCooperativeLevel(::GetDesktopWindow(), DSSCL_PRIORITY))) {
        releaseAll();
        return -1;
    }
    DSBUFFERDESC desc{};
    desc.dwSize = sizeof(desc);
    desc.dwFlags = DSBCAPS_PRIMARYBUFFER;
    if (FAILED(ds->CreateSoundBuffer(&desc, &primary, nullptr)) ||
        FAILED(primary->SetFormat(&format))) {
        releaseAll();
        return -1;
    }
    desc.dwFlags = DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPOSITIONNOTIFY |
                   DSBCAPS_GLOBALFOCUS | DSBCAPS_GETCURRENTPOSITION2;
    desc.dwBufferBytes = format.nAvgBytesPerSec;
    desc.lpwfxFormat = const_cast<WAVEFORMATEX*>(&format);
    if (FAILED(ds->CreateSoundBuffer(&desc, &ring, nullptr))) {
        releaseAll();
        return -1;
    }
    void* p1 = nullptr;
    DWORD n1 = 0;
    const DWORD bytes = static_cast<DWORD>(pcm.size()) < desc.dwBufferBytes ? static_cast<DWORD>(pcm.size())
                                                                             : desc.dwBufferBytes;
    if (SUCCEEDED(ring->Lock(0, bytes, &p1, &n1, nullptr, nullptr, 0)) && p1) {
        std::memcpy(p1, pcm.data(), n1);
        ring->Unlock(p1, n1, nullptr, 0);
    }
    if (FAILED(ring->Play(0, 0, DSBPLAY_LOOPING))) {
        releaseAll();
        return -1;
    }
    ::Sleep(static_cast<DWORD>(playMs));
    const LONGLONG t0 = QpcNow();
    ring->Stop();
    releaseAll();
    const LONGLONG t1 = QpcNow();
    return QpcToUs(t1 - t0) / 1000.0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring device = [&] {
        for (int i = 1; i + 1 < argc; ++i)
            if (std::wstring(argv[i]) == L"--device") return std::wstring(argv[i + 1]);
        return std::wstring(L"fake");
    }();
    const bool real = device == L"real";
    const bool plain = device == L"plain";
    const long runs = OptionLong(argc, argv, L"--runs", 50);
    const long runMs = OptionLong(argc, argv, L"--run-ms", 100);
    const long intervalMs = OptionLong(argc, argv, L"--interval", 50);
    const char* const label = plain  ? "plain DirectSound teardown, null sink"
                              : real ? "real DirectSound, null sink"
                                     : "fake DirectSound";

    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        std::printf("release time: CoInitializeEx failed\n");
        ExitNow(2);
    }
    std::unique_ptr<tavel_test::FakeDirectSound> fake;
    if (!real) fake = std::make_unique<tavel_test::FakeDirectSound>();

    // Half a second of noise: enough that the ring is still playing data when
    // the release comes.
    const auto format = tavel_test::MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);
    const std::vector<BYTE> pcm = tavel_test::SeededNoisePcm16(7, 22050);

    std::vector<double> ms;
    int failures = 0;
    for (long i = 0; plain && i < runs; ++i) {
        const long spreadMs = intervalMs > 0 ? (i * intervalMs) / runs : 0;
        const double took = PlainTeardownMs(*format.Wfx(), pcm, runMs + spreadMs);
        if (took < 0) {
            std::printf("release time (%s): run %ld could not play\n", label, i);
            ++failures;
            continue;
        }
        ms.push_back(took);
    }
    for (long i = 0; !plain && i < runs; ++i) {
        tavel::CComObject<CRIRevuvu2>* c = nullptr;
        if (FAILED(tavel_test::CreateControl(&c))) {
            ++failures;
            continue;
        }
        c->put_RequestInterval(intervalMs);
        HRESULT hr = c->StartPlay();
        if (SUCCEEDED(hr)) {
            tavel_test::TestBlock* b = tavel_test::MakeBlockFrom(format, pcm, 0, pcm.size());
            hr = c->SendData(static_cast<IDataBlock*>(b));
            b->Release();
        }
        VARIANT_BOOL started = VARIANT_FALSE;
        c->IsStarted(&started);
        if (FAILED(hr) || started != VARIANT_TRUE) {
            std::printf("release time (%s): run %ld did not start playing (0x%08lX)\n", label, i,
                        static_cast<unsigned long>(hr));
            ++failures;
        }
        // The request timer's pause began at StartPlay, so a fixed run length
        // would always release at the same point of the pause. Spread the
        // moments of release evenly over one interval, as a host's arbitrary
        // moment would fall.
        const long spreadMs = intervalMs > 0 ? (i * intervalMs) / runs : 0;
        ::Sleep(static_cast<DWORD>(runMs + spreadMs));
        const LONGLONG t0 = QpcNow();
        const ULONG left = c->Release();
        const LONGLONG t1 = QpcNow();
        if (left != 0) ++failures;
        ms.push_back(QpcToUs(t1 - t0) / 1000.0);
    }
    if (fake && fake->LiveObjects() != 0) {
        std::printf("release time (%s): %ld DirectSound objects still held\n", label, fake->LiveObjects());
        ++failures;
    }
    fake.reset();
    ::CoUninitialize();
    if (failures || ms.empty()) {
        std::printf("release time (%s): FAILED (%d failures in %ld runs)\n", label, failures, runs);
        ExitNow(1);
    }
    if (plain)
        std::printf("release time (%s, %ld+ ms of play): median %.2f ms, p90 %.2f ms, max %.2f ms (n=%zu)\n", label,
                    runMs, Quantile(ms, 0.5), Quantile(ms, 0.9), Max(ms), ms.size());
    else
        std::printf("release time (%s, RequestInterval %ld, %ld+ ms of play): median %.2f ms, p90 %.2f ms, max %.2f ms "
                    "(n=%zu)\n",
                    label, intervalMs, runMs, Quantile(ms, 0.5), Quantile(ms, 0.9), Max(ms), ms.size());
    ExitNow(0);
}
