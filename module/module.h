// The in-process server: hands out the one class object, reports whether the
// library may be unloaded, and registers or unregisters the class, its AppID
// and the type library, per machine or per user.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <optional>

#include "com/handle.h"
#include "com/object.h"

class CRIRevuvu2;

// Resource ids of the two registration scripts.
constexpr UINT IDR_TAVELSTROM_APPID = 101;
constexpr UINT IDR_RIREVUVU2 = 102;
// The AppID, in the registry form StringFromGUID2 writes; the AppID script
// refers to it as %APPID%.
constexpr const wchar_t* kTavelstromAppId = L"{10D5E73B-8CB6-4103-9CF6-59D8A862F3D8}";

class CtavelstromModule {
public:
    CtavelstromModule() noexcept = default;
    CtavelstromModule(const CtavelstromModule&) = delete;
    CtavelstromModule& operator=(const CtavelstromModule&) = delete;

    // Process attach: false when the module's own lock cannot be created.
    bool Init(HINSTANCE instance) noexcept;
    // Process detach: runs the module's clean-up functions, releases the
    // cached class object and deletes the lock.
    void Term() noexcept;

    HRESULT DllCanUnloadNow() noexcept;
    HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept;
    HRESULT DllRegisterServer() noexcept;
    HRESULT DllUnregisterServer() noexcept;
    HRESULT DllInstall(BOOL install, const wchar_t* cmdLine) noexcept;

private:
    using ClassFactory = tavel::CComClassFactory<CRIRevuvu2>;

    HRESULT RunScript(UINT resourceId, bool doRegister) noexcept;
    HRESULT RegisterTypeLibrary() noexcept;
    HRESULT UnregisterTypeLibrary() noexcept;

    std::optional<tavel::CriticalSection> m_classObjectLock;
    // Created on the first request; the module's own reference does not lock it.
    ClassFactory* m_classObject = nullptr;
};

extern CtavelstromModule g_module;
