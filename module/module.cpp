/*
 * Serves one COM class from a DLL and writes or removes its registration. The exports at the end
 * forward to g_module, whose class object lock exists only between Init at process attach and Term
 * at detach. DllGetClassObject creates the class factory on first demand under that lock and
 * reuses it afterwards. Registration runs two resource scripts and then the type library step; all
 * of them read the per-user setting, so DllInstall settles it before it calls either direction.
 */
#include "module/module.h"

#include <cwchar>
#include <new>
#include <string>

#include "com/comptr.h"
#include "com/module.h"
#include "com/registrar.h"
#include "com/self_registration.h"
#include "com/result.h"
#include "control/player.h"
#include "tavelstrom.h"

CtavelstromModule g_module;

namespace {

// Registration runs under the system default locale, so that nothing it
// formats or looks up depends on the caller's thread locale; the caller's
// locale comes back on every way out.
class ScopedSystemLocale {
public:
    ScopedSystemLocale() noexcept : m_saved(::GetThreadLocale()) { ::SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    ~ScopedSystemLocale() { ::SetThreadLocale(m_saved); }
    ScopedSystemLocale(const ScopedSystemLocale&) = delete;
    ScopedSystemLocale& operator=(const ScopedSystemLocale&) = delete;

private:
    LCID m_saved;
};

// Gives the attributes back on every way out; attr stays null when GetLibAttr fails. lib is
// borrowed, so the holder has to be declared after the ComPtr that owns the library and is thereby
// destroyed before it.
struct LibAttrHolder {
    ITypeLib* lib;
    TLIBATTR* attr;
    ~LibAttrHolder() {
        if (attr) lib->ReleaseTLibAttr(attr);
    }
};

}  // namespace

bool CtavelstromModule::Init(HINSTANCE instance) noexcept {
    tavel::Module::SetInstance(instance);
    m_classObjectLock.emplace();
    return true;
}

void CtavelstromModule::Term() noexcept {
    // Clean-up functions run first, while the factory and the lock still exist. The factory is
    // deleted directly, not through Release.
    tavel::Module::Term();
    delete m_classObject;
    m_classObject = nullptr;
    m_classObjectLock.reset();
}

HRESULT CtavelstromModule::DllCanUnloadNow() noexcept { return tavel::Module::LockCount() == 0 ? S_OK : S_FALSE; }

HRESULT CtavelstromModule::DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!::IsEqualCLSID(rclsid, CLSID_RIRevuvu2)) return CLASS_E_CLASSNOTAVAILABLE;
    // Without the lock the module is outside its Init to Term span, so no factory may be made.
    if (!m_classObjectLock) return E_UNEXPECTED;
    ClassFactory* factory;
    {
        // Two threads asking first at the same moment would otherwise each create a factory, and
        // one would leak. QueryInterface can run after the lock is dropped because the pointer
        // stays the same until Term.
        tavel::ScopedLock lock(*m_classObjectLock);
        if (!m_classObject) {
            m_classObject = new (std::nothrow) ClassFactory();
            if (!m_classObject) return E_OUTOFMEMORY;
        }
        factory = m_classObject;
    }
    return factory->QueryInterface(riid, ppv);
}

HRESULT CtavelstromModule::RunScript(UINT resourceId, bool doRegister) noexcept {
    std::wstring path;
    RETURN_IF_FAILED(tavel::Module::FilePath(path));
    tavel::Registrar registrar;
    registrar.SetPerUser(tavel::Module::PerUser());
    // Replacements have to be in place before ResourceRegister, which fills them into the script.
    // The same script serves both directions, chosen by doRegister.
    RETURN_IF_FAILED(registrar.AddReplacement(L"MODULE", path.c_str()));
    RETURN_IF_FAILED(registrar.AddReplacement(L"APPID", kTavelstromAppId));
    return registrar.ResourceRegister(tavel::Module::Instance(), resourceId, doRegister);
}

HRESULT CtavelstromModule::RegisterTypeLibrary() noexcept {
    std::wstring path;
    RETURN_IF_FAILED(tavel::Module::FilePath(path));
    return tavel::RegisterModuleTypeLib(path.c_str(), tavel::Module::PerUser());
}

HRESULT CtavelstromModule::UnregisterTypeLibrary() noexcept {
    std::wstring path;
    RETURN_IF_FAILED(tavel::Module::FilePath(path));
    tavel::ComPtr<ITypeLib> lib;
    // REGKIND_NONE loads the library without registering it as a side effect. The identity to
    // remove is then read from the library itself, so it needs no second copy here.
    RETURN_IF_FAILED(::LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.Put()));
    LibAttrHolder holder{lib.Get(), nullptr};
    RETURN_IF_FAILED(lib->GetLibAttr(&holder.attr));
    const TLIBATTR& a = *holder.attr;
    return tavel::UnregisterTypeLibrary(a.guid, a.wMajorVerNum, a.wMinorVerNum, a.lcid, a.syskind,
                                        tavel::Module::PerUser());
}

HRESULT CtavelstromModule::DllRegisterServer() noexcept {
    ScopedSystemLocale locale;
    RETURN_IF_FAILED(RunScript(IDR_TAVELSTROM_APPID, true));
    RETURN_IF_FAILED(RunScript(IDR_RIREVUVU2, true));
    return RegisterTypeLibrary();
}

// The AppID goes last, the reverse of its place in registration. A failing step ends the run with
// its error.
HRESULT CtavelstromModule::DllUnregisterServer() noexcept {
    ScopedSystemLocale locale;
    RETURN_IF_FAILED(RunScript(IDR_RIREVUVU2, false));
    RETURN_IF_FAILED(UnregisterTypeLibrary());
    return RunScript(IDR_TAVELSTROM_APPID, false);
}

HRESULT CtavelstromModule::DllInstall(BOOL install, const wchar_t* cmdLine) noexcept {
    if (tavel::IsPerUserCommandLine(cmdLine)) tavel::Module::SetPerUser();
    if (!install) return DllUnregisterServer();
    const HRESULT hr = DllRegisterServer();
    if (FAILED(hr)) {
        // Takes back what the failed registration had already written. Its own result is dropped
        // so that the caller sees the original error.
        DllUnregisterServer();
        return hr;
    }
    return hr;
}

// ---------------------------------------------------------------- exports
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    // Nothing here needs thread attach and detach calls, so they are turned off.
    if (reason == DLL_PROCESS_ATTACH) {
        ::DisableThreadLibraryCalls(instance);
        return g_module.Init(instance) ? TRUE : FALSE;
    }
    if (reason == DLL_PROCESS_DETACH) g_module.Term();
    return TRUE;
}

STDAPI DllCanUnloadNow() { return g_module.DllCanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return g_module.DllGetClassObject(rclsid, riid, ppv);
}

STDAPI DllRegisterServer() { return g_module.DllRegisterServer(); }

STDAPI DllUnregisterServer() { return g_module.DllUnregisterServer(); }

STDAPI DllInstall(BOOL install, LPCWSTR cmdLine) { return g_module.DllInstall(install, cmdLine); }
