// The one seam between the control and DirectSound. The control reaches the
// two DirectSound entry points only through this table, so tests can put a
// scripted device behind it. Nothing here is exported from the DLL.
#pragma once
#include <windows.h>
#include <mmreg.h>
#include <dsound.h>

namespace tavel {

struct DirectSoundApi {
    HRESULT(WINAPI* enumerate)(LPDSENUMCALLBACKW callback, void* context);
    HRESULT(WINAPI* create8)(LPCGUID device, IDirectSound8** out, IUnknown* outer);
};

// The table in use: the real DirectSound unless a test installed another.
const DirectSoundApi& GetDirectSoundApi() noexcept;
// Installs a replacement (tests only); null restores the real DirectSound.
void SetDirectSoundApi(const DirectSoundApi* api) noexcept;

}  // namespace tavel
