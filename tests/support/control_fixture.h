// Creating controls in tests, with a scripted device list behind the
// DirectSound seam.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/dsound_api.h"
#include "com/comptr.h"
#include "control/player.h"
#include "support/process_counters.h"

namespace tavel_test {

struct FakeDevice {
    bool hasGuid;
    GUID guid;
    std::wstring description;
};

// Installs an enumerator that reports `devices` in order; DirectSoundCreate8
// stays whatever `create8` says (by default: fails, no device opened).
class ScopedDeviceList {
public:
    explicit ScopedDeviceList(std::vector<FakeDevice> devices,
                              HRESULT(WINAPI* create8)(LPCGUID, IDirectSound8**, IUnknown*) = nullptr);
    ~ScopedDeviceList();
    ScopedDeviceList(const ScopedDeviceList&) = delete;
    ScopedDeviceList& operator=(const ScopedDeviceList&) = delete;
};

// The standard pair Wine reports first: the primary driver (no GUID) and one card.
std::vector<FakeDevice> TwoDevices();

// Creates a CRIRevuvu2 directly from the static library; the media object
// library must be registered in the prefix.
HRESULT CreateControl(tavel::CComObject<CRIRevuvu2>** out);

// Releases and returns what the last Release reported.
template <class T>
ULONG ReleaseLast(T*& p) {
    ULONG n = p->Release();
    p = nullptr;
    return n;
}

// Reads the calling thread's error object, if any.
struct ErrorInfoText {
    bool present = false;
    std::wstring description, source;
    GUID guid = GUID_NULL;
};
ErrorInfoText TakeErrorInfo();

}  // namespace tavel_test
