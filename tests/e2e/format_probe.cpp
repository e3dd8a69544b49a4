// Measures whether the platform's DirectSound plays one output format safely:
// opens the default device with a primary buffer in the format the control
// builds for (rate, channels, bits), creates a looping secondary buffer of
// one second in it, fills it with low-level noise and lets it play for the
// given time. Run it in a child process per format: a format that the sound
// system accepts and then crashes on takes this process down, not the caller.
//
//   format_probe RATE CHANNELS BITS [PLAY_MS]
//
// Prints one line "RATE CHANNELS BITS: <step> 0x<hr>" and exits 0 when the
// buffer played for PLAY_MS, 2 when a DirectSound step refused the format.
#include <windows.h>
#include <mmreg.h>
#include <dsound.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media/format_record.h"

namespace {

int Report(unsigned long rate, long channels, long bits, const char* step, HRESULT hr, int code) {
    std::printf("%lu %ld %ld: %s 0x%08lX\n", rate, channels, bits, step, static_cast<unsigned long>(hr));
    std::fflush(stdout);
    return code;
}

// A crash on any thread (the sound system's mixer among them) is reported
// in one line, and the process ends with status 99 without a debugger.
LONG WINAPI OnCrash(EXCEPTION_POINTERS* info) {
    std::printf("crashed: exception 0x%08lX at %p on thread %lu\n",
                static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode),
                info->ExceptionRecord->ExceptionAddress, static_cast<unsigned long>(::GetCurrentThreadId()));
    std::fflush(stdout);
    ::TerminateProcess(::GetCurrentProcess(), 99);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: format_probe RATE CHANNELS BITS [PLAY_MS]\n");
        return 64;
    }
    const unsigned long rate = std::strtoul(argv[1], nullptr, 0);
    const long channels = std::strtol(argv[2], nullptr, 0);
    const long bits = std::strtol(argv[3], nullptr, 0);
    const DWORD playMs = argc > 4 ? std::strtoul(argv[4], nullptr, 0) : 1000;

    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    ::SetUnhandledExceptionFilter(OnCrash);
    tavel::FormatRecord format{};
    tavel::BuildFormatRecord(format, rate, channels, bits, 0);
    const WAVEFORMATEX* wfx = format.Wfx();

    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IDirectSound8* ds = nullptr;
    HRESULT hr = ::DirectSoundCreate8(nullptr, &ds, nullptr);
    if (FAILED(hr)) return Report(rate, channels, bits, "create", hr, 3);
    hr = ds->SetCooperativeLevel(::GetForegroundWindow(), DSSCL_PRIORITY);
    if (FAILED(hr)) return Report(rate, channels, bits, "cooperative", hr, 3);

    DSBUFFERDESC primaryDesc{};
    primaryDesc.dwSize = sizeof(primaryDesc);
    primaryDesc.dwFlags = DSBCAPS_PRIMARYBUFFER | DSBCAPS_STICKYFOCUS;
    IDirectSoundBuffer* primary = nullptr;
    hr = ds->CreateSoundBuffer(&primaryDesc, &primary, nullptr);
    if (FAILED(hr)) return Report(rate, channels, bits, "primary", hr, 3);
    hr = primary->SetFormat(wfx);
    if (FAILED(hr)) return Report(rate, channels, bits, "primary-format", hr, 2);

    const unsigned long long ringBytes64 = wfx->nAvgBytesPerSec ? wfx->nAvgBytesPerSec : 4;
    const DWORD ringBytes = static_cast<DWORD>(ringBytes64 > DSBSIZE_MAX ? DSBSIZE_MAX : ringBytes64);
    DSBUFFERDESC ringDesc{};
    ringDesc.dwSize = sizeof(ringDesc);
    ringDesc.dwFlags = DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPOSITIONNOTIFY |
                       DSBCAPS_GLOBALFOCUS | DSBCAPS_GETCURRENTPOSITION2;
    ringDesc.dwBufferBytes = ringBytes;
    ringDesc.lpwfxFormat = const_cast<WAVEFORMATEX*>(wfx);
    IDirectSoundBuffer* ring = nullptr;
    hr = ds->CreateSoundBuffer(&ringDesc, &ring, nullptr);
    if (FAILED(hr)) return Report(rate, channels, bits, "ring", hr, 2);

    void* region = nullptr;
    DWORD regionBytes = 0;
    if (SUCCEEDED(ring->Lock(0, ringBytes, &region, &regionBytes, nullptr, nullptr, 0)) && region) {
        BYTE* p = static_cast<BYTE*>(region);
        unsigned seed = 12345;
        for (DWORD i = 0; i < regionBytes; ++i) {
            seed = seed * 1103515245u + 12345u;
            p[i] = static_cast<BYTE>((seed >> 16) & 0x07);  // quiet, never full scale
        }
        ring->Unlock(region, regionBytes, nullptr, 0);
    }
    hr = ring->Play(0, 0, DSBPLAY_LOOPING);
    if (FAILED(hr)) return Report(rate, channels, bits, "play", hr, 2);
    DWORD firstCursor = 0, lastCursor = 0, write = 0;
    ring->GetCurrentPosition(&firstCursor, &write);
    ::Sleep(playMs);
    ring->GetCurrentPosition(&lastCursor, &write);
    ring->Stop();
    ring->Release();
    primary->Release();
    ds->Release();
    std::printf("%lu %ld %ld: played cursor %lu -> %lu of %lu\n", rate, channels, bits,
                static_cast<unsigned long>(firstCursor), static_cast<unsigned long>(lastCursor),
                static_cast<unsigned long>(ringBytes));
    std::fflush(stdout);
    ::CoUninitialize();
    return 0;
}
