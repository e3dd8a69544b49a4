#include "audio/dsound_api.h"

#include <atomic>

namespace tavel {
namespace {

uint64_t RealNowUs() {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER c;
    ::QueryPerformanceCounter(&c);
    return frequency ? static_cast<uint64_t>(c.QuadPart) / static_cast<uint64_t>(frequency) * 1000000u +
                           static_cast<uint64_t>(c.QuadPart) % static_cast<uint64_t>(frequency) * 1000000u /
                               static_cast<uint64_t>(frequency)
                     : static_cast<uint64_t>(::GetTickCount64()) * 1000u;
}

void RealPauseMs(DWORD ms) { ::Sleep(ms); }

const DirectSoundApi kRealApi = {&::DirectSoundEnumerateW, &::DirectSoundCreate8, &RealNowUs, &RealPauseMs};
std::atomic<const DirectSoundApi*> g_api{&kRealApi};

}  // namespace

const DirectSoundApi& GetDirectSoundApi() noexcept { return *g_api.load(); }

// Stores the pointer, not a copy, so the table must outlive its use.
void SetDirectSoundApi(const DirectSoundApi* api) noexcept { g_api.store(api ? api : &kRealApi); }

uint64_t DeviceNowUs() noexcept {
    const DirectSoundApi& api = GetDirectSoundApi();
    return api.nowUs ? api.nowUs() : RealNowUs();
}

void DevicePauseMs(DWORD ms) noexcept {
    const DirectSoundApi& api = GetDirectSoundApi();
    if (api.pauseMs)
        api.pauseMs(ms);
    else
        RealPauseMs(ms);
}

CriticalSection& DeviceLock() noexcept {
    // Built once, on the first call, even if threads race.
    static CriticalSection lock;
    return lock;
}

}  // namespace tavel
