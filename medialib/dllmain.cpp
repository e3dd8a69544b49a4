// Entry points of tavelmedia.dll.
#include "media_interfaces.h"

#include "com/module.h"
#include "com/object.h"
#include "medialib/audio_format.h"
#include "medialib/data_block.h"
#include "medialib/format_converter.h"
#include "medialib/registration.h"
#include "medialib/wave_reader.h"

namespace {

tavel::CComClassFactory<tavel::media::CAudioFormat> g_audioFormatFactory;
tavel::CComClassFactory<tavel::media::CDataBlock> g_dataBlockFactory;
tavel::CComClassFactory<tavel::media::CFormatConverter> g_formatConverterFactory;
tavel::CComClassFactory<tavel::media::CWaveReader> g_waveReaderFactory;

IClassFactory* FactoryFor(REFCLSID clsid) noexcept {
    if (::IsEqualCLSID(clsid, kClsidAudioFormat)) return &g_audioFormatFactory;
    if (::IsEqualCLSID(clsid, kClsidDataBlock)) return &g_dataBlockFactory;
    if (::IsEqualCLSID(clsid, kClsidFormatConverter)) return &g_formatConverterFactory;
    if (::IsEqualCLSID(clsid, kClsidWaveReader)) return &g_waveReaderFactory;
    return nullptr;
}

// The module's own path, however long.
HRESULT ModulePath(wchar_t** path) noexcept {
    *path = nullptr;
    for (DWORD chars = MAX_PATH; chars <= 32768; chars *= 2) {
        auto* buffer = static_cast<wchar_t*>(::HeapAlloc(::GetProcessHeap(), 0, chars * sizeof(wchar_t)));
        if (!buffer) return E_OUTOFMEMORY;
        const DWORD length = ::GetModuleFileNameW(tavel::Module::Instance(), buffer, chars);
        if (length == 0) {
            const DWORD error = ::GetLastError();
            ::HeapFree(::GetProcessHeap(), 0, buffer);
            return HRESULT_FROM_WIN32(error);
        }
        if (length < chars) {
            *path = buffer;
            return S_OK;
        }
        ::HeapFree(::GetProcessHeap(), 0, buffer);
    }
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void* /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        tavel::Module::SetInstance(instance);
        ::DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        tavel::Module::Term();
    }
    return TRUE;
}

STDAPI DllCanUnloadNow() { return tavel::Module::LockCount() == 0 ? S_OK : S_FALSE; }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = FactoryFor(clsid);
    if (!factory) return CLASS_E_CLASSNOTAVAILABLE;
    return factory->QueryInterface(riid, ppv);
}

namespace {

HRESULT RegisterIn(tavel::media::RegistrationScope scope) noexcept {
    wchar_t* path = nullptr;
    HRESULT hr = ModulePath(&path);
    if (FAILED(hr)) return hr;
    hr = tavel::media::RegisterServer(path, scope);
    ::HeapFree(::GetProcessHeap(), 0, path);
    return hr;
}

}  // namespace

STDAPI DllRegisterServer() { return RegisterIn(tavel::media::RegistrationScope::Machine); }

STDAPI DllUnregisterServer() { return tavel::media::UnregisterServer(tavel::media::RegistrationScope::Machine); }

// regsvr32 /i:user /n registers for the current user only (no administrator
// rights needed); /u /i:user /n removes that again. A registration that fails
// half-way removes what it wrote.
STDAPI DllInstall(BOOL install, LPCWSTR cmdLine) {
    const tavel::media::RegistrationScope scope = tavel::media::ScopeOfCommandLine(cmdLine);
    if (!install) return tavel::media::UnregisterServer(scope);
    const HRESULT hr = RegisterIn(scope);
    if (FAILED(hr)) tavel::media::UnregisterServer(scope);
    return hr;
}
