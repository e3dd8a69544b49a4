/*
 * Keeps one process-wide DirectSound table pointer and one device lock.
 */
#include "audio/dsound_api.h"

#include <atomic>

namespace tavel {
namespace {

const DirectSoundApi kRealApi = {&::DirectSoundEnumerateW, &::DirectSoundCreate8};
std::atomic<const DirectSoundApi*> g_api{&kRealApi};

}  // namespace

const DirectSoundApi& GetDirectSoundApi() noexcept { return *g_api.load(); }

// Stores the pointer, not a copy, so the table must outlive its use.
void SetDirectSoundApi(const DirectSoundApi* api) noexcept { g_api.store(api ? api : &kRealApi); }

CriticalSection& DeviceLock() noexcept {
    // Built once, on the first call, even if threads race.
    static CriticalSection lock;
    return lock;
}

}  // namespace tavel
