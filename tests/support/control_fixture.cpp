/*
 * Replaces the DirectSound entry points with a scripted device list and gives tests helpers to
 * create a control and read its COM error. A ScopedDeviceList fills file-level globals and
 * installs a table whose functions read them at each call. The globals are shared, so keep one
 * list alive at a time.
 */
#include "support/control_fixture.h"

#include "com/bstr.h"

namespace tavel_test {
namespace {

std::vector<FakeDevice> g_devices;
HRESULT(WINAPI* g_create8)(LPCGUID, IDirectSound8**, IUnknown*) = nullptr;

HRESULT WINAPI FakeEnumerate(LPDSENUMCALLBACKW callback, void* context) {
    for (auto& d : g_devices) {
        // The callback gets a pointer to this local copy, so it must keep the GUID's value, not
        // the pointer.
        GUID guid = d.guid;
        if (!callback(d.hasGuid ? &guid : nullptr, d.description.c_str(), L"fake.drv", context)) break;
    }
    return DS_OK;
}

HRESULT WINAPI FailingCreate(LPCGUID, IDirectSound8** out, IUnknown*) {
    if (out) *out = nullptr;
    return DSERR_NODRIVER;
}

HRESULT WINAPI ForwardCreate(LPCGUID guid, IDirectSound8** out, IUnknown* outer) {
    return (g_create8 ? g_create8 : &FailingCreate)(guid, out, outer);
}

const tavel::DirectSoundApi kFakeApi = {&FakeEnumerate, &ForwardCreate};

}  // namespace

ScopedDeviceList::ScopedDeviceList(std::vector<FakeDevice> devices,
                                   HRESULT(WINAPI* create8)(LPCGUID, IDirectSound8**, IUnknown*)) {
    g_devices = std::move(devices);
    g_create8 = create8;
    tavel::SetDirectSoundApi(&kFakeApi);
}

ScopedDeviceList::~ScopedDeviceList() {
    tavel::SetDirectSoundApi(nullptr);
    g_devices.clear();
    g_create8 = nullptr;
}

std::vector<FakeDevice> TwoDevices() {
    const GUID card = {0x1b2c3d4e, 0x5f60, 0x7182, {0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9, 0x0a}};
    return {{false, GUID_NULL, L"Primary Sound Driver"}, {true, card, L"Карта Ünïcødé ♪"}};
}

HRESULT CreateControl(tavel::CComObject<CRIRevuvu2>** out) { return tavel::CreateComObject<CRIRevuvu2>(out); }

ErrorInfoText TakeErrorInfo() {
    ErrorInfoText text;
    IErrorInfo* info = nullptr;
    // GetErrorInfo also clears the thread's error object, so a second call finds nothing until a
    // new error is set.
    if (::GetErrorInfo(0, &info) != S_OK || !info) return text;
    text.present = true;
    tavel::UniqueBstr desc, source;
    info->GetDescription(desc.Put());
    info->GetSource(source.Put());
    info->GetGUID(&text.guid);
    // A null BSTR leaves the text empty; constructing a wstring from null is undefined.
    if (desc.Get()) text.description = desc.Get();
    if (source.Get()) text.source = source.Get();
    info->Release();
    return text;
}

}  // namespace tavel_test
