// Entry points of tavelmedia.dll.
#include "media_interfaces.h"

#include <string>

#include "com/module.h"
#include "com/object.h"
#include "medialib/audio_format.h"
#include "medialib/data_block.h"
#include "medialib/format_converter.h"
#include "medialib/registration.h"
#include "medialib/wave_reader.h"

namespace {

// The class factories are static objects that live as long as the DLL is loaded, one for each
// class it can create.
tavel::CComClassFactory<tavel::media::CAudioFormat> g_audioFormatFactory;
tavel::CComClassFactory<tavel::media::CDataBlock> g_dataBlockFactory;
tavel::CComClassFactory<tavel::media::CFormatConverter> g_formatConverterFactory;
tavel::CComClassFactory<tavel::media::CWaveReader> g_waveReaderFactory;

// Adds no reference to the factory it returns; null means that the class is not one of this DLL's.
IClassFactory* FactoryFor(REFCLSID clsid) noexcept {
    if (::IsEqualCLSID(clsid, kClsidAudioFormat)) return &g_audioFormatFactory;
    if (::IsEqualCLSID(clsid, kClsidDataBlock)) return &g_dataBlockFactory;
    if (::IsEqualCLSID(clsid, kClsidFormatConverter)) return &g_formatConverterFactory;
    if (::IsEqualCLSID(clsid, kClsidWaveReader)) return &g_waveReaderFactory;
    return nullptr;
}

}  // namespace

// Runs under the loader lock, so it must stay short and must not load other libraries. Thread
// notices are turned off because only process attach and detach are handled.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void* /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        tavel::Module::SetInstance(instance);
        ::DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        tavel::Module::Term();
    }
    return TRUE;
}

// COM may unload the DLL after S_OK, so anything that still needs its code has to be in the lock
// count.
STDAPI DllCanUnloadNow() { return tavel::Module::LockCount() == 0 ? S_OK : S_FALSE; }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = FactoryFor(clsid);
    if (!factory) return CLASS_E_CLASSNOTAVAILABLE;
    // The caller's reference comes from this QueryInterface, which also refuses interfaces the
    // factory does not have.
    return factory->QueryInterface(riid, ppv);
}

namespace {

HRESULT RegisterIn(tavel::media::RegistrationScope scope) noexcept {
    std::wstring path;
    const HRESULT hr = tavel::Module::FilePath(path);
    if (FAILED(hr)) return hr;
    return tavel::media::RegisterServer(path.c_str(), scope);
}

}  // namespace

// Always for the whole machine; a choice of scope goes through DllInstall.
STDAPI DllRegisterServer() { return RegisterIn(tavel::media::RegistrationScope::Machine); }

STDAPI DllUnregisterServer() { return tavel::media::UnregisterServer(tavel::media::RegistrationScope::Machine); }

// regsvr32 /i:user /n registers for the current user only (no administrator
// rights needed); /u /i:user /n removes that again. A registration that fails
// half-way removes what it wrote.
STDAPI DllInstall(BOOL install, LPCWSTR cmdLine) {
    const tavel::media::RegistrationScope scope = tavel::media::ScopeOfCommandLine(cmdLine);
    if (!install) return tavel::media::UnregisterServer(scope);
    const HRESULT hr = RegisterIn(scope);
    // The result of the clean-up is dropped, so that the caller sees the failure that stopped the
    // registration.
    if (FAILED(hr)) tavel::media::UnregisterServer(scope);
    return hr;
}
