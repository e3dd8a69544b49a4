// The one seam between the control and DirectSound. The control reaches the
// two DirectSound entry points only through this table, so tests can put a
// scripted device behind it. Nothing here is exported from the DLL.
#pragma once
#include <windows.h>
#include <mmreg.h>
#include <dsound.h>

#include <cstdint>

#include "com/handle.h"

namespace tavel {

struct DirectSoundApi {
    HRESULT(WINAPI* enumerate)(LPDSENUMCALLBACKW callback, void* context);
    HRESULT(WINAPI* create8)(LPCGUID device, IDirectSound8** out, IUnknown* outer);
    // The clock the device's timing is judged by (a monotonic count of
    // microseconds) and the pause of a bounded wait for the device; a
    // scripted device runs its own time through them. Null: the real ones.
    uint64_t (*nowUs)() = nullptr;
    void (*pauseMs)(DWORD ms) = nullptr;
};

// The table in use: the real DirectSound unless a test installed another.
const DirectSoundApi& GetDirectSoundApi() noexcept;
// Installs a replacement (tests only); null restores the real DirectSound.
void SetDirectSoundApi(const DirectSoundApi* api) noexcept;

// The device's clock, and a pause on it (see DirectSoundApi).
uint64_t DeviceNowUs() noexcept;
void DevicePauseMs(DWORD ms) noexcept;

// Held by every control of the process while it opens its device, creates
// or starts a buffer on it, or releases them. All DirectSound objects of a
// process share one device inside Wine's DirectSound, which is looked up
// and let go without one lock around both: devices opened and closed on
// several threads at once crash the process within seconds. A leaf lock:
// nothing else is taken while it is held, and no host code runs under it.
CriticalSection& DeviceLock() noexcept;

}  // namespace tavel
