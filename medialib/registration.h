// Self-registration of tavelmedia.dll, per machine: the four classes with
// their ProgIDs under HKEY_CLASSES_ROOT, and the embedded type library.
#pragma once
#include <windows.h>

namespace tavel::media {

// Writes every entry for the module at `modulePath` and registers its type
// library. Stops at the first failure and returns its code.
HRESULT RegisterServer(const wchar_t* modulePath) noexcept;

// Removes the class and ProgID keys and the type library registration. Keys
// that are already gone are no failure.
HRESULT UnregisterServer() noexcept;

}  // namespace tavel::media
