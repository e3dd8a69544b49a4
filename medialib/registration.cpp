#include "medialib/registration.h"

#include <oleauto.h>

#include <cwchar>

#include "com/handle.h"
#include "com/registrar.h"
#include "com/self_registration.h"
#include "com/result.h"
#include "media_interfaces.h"
#include "medialib/library_ids.h"

namespace tavel::media {
namespace {

struct ClassEntry {
    const CLSID* clsid;
    const wchar_t* description;
    const wchar_t* progId;
    const wchar_t* currentProgId;
};

constexpr ClassEntry kClasses[] = {
    {&kClsidAudioFormat, L"tavelmedia AudioFormat Class", kProgIdAudioFormat, kProgIdAudioFormatCurrent},
    {&kClsidDataBlock, L"tavelmedia DataBlock Class", kProgIdDataBlock, kProgIdDataBlockCurrent},
    {&kClsidFormatConverter, L"tavelmedia FormatConverter Class", kProgIdFormatConverter,
     kProgIdFormatConverterCurrent},
    {&kClsidWaveReader, L"tavelmedia WaveReader Class", kProgIdWaveReader, kProgIdWaveReaderCurrent},
};

// The system kind of the type library this DLL carries and registers.
constexpr SYSKIND kOwnSysKind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;

constexpr size_t kGuidChars = 39;  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" and the terminator

void GuidText(const GUID& guid, wchar_t (&text)[kGuidChars]) noexcept { ::StringFromGUID2(guid, text, kGuidChars); }

// The entries of one class. Every name and value comes in as a replacement,
// so the class list above stays the only place that spells them.
constexpr wchar_t kClassScript[] = LR"(
HKCR
{
    NoRemove CLSID
    {
        '%CLSID%' = s '%DESCRIPTION%'
        {
            InprocServer32 = s '%MODULE%'
            {
                val ThreadingModel = s 'Both'
            }
            ProgID = s '%PROGID%'
            VersionIndependentProgID = s '%CURRENTPROGID%'
            TypeLib = s '%LIBID%'
            Version = s '%VERSION%'
        }
    }
    '%PROGID%' = s '%DESCRIPTION%'
    {
        CLSID = s '%CLSID%'
    }
    '%CURRENTPROGID%' = s '%DESCRIPTION%'
    {
        CLSID = s '%CLSID%'
        CurVer = s '%PROGID%'
    }
}
)";

// Registers (or unregisters) one class's entries; modulePath null when unregistering.
HRESULT RunClassScript(const ClassEntry& entry, const wchar_t* modulePath, RegistrationScope scope,
                       bool doRegister) noexcept {
    wchar_t clsid[kGuidChars];
    GuidText(*entry.clsid, clsid);
    wchar_t libid[kGuidChars];
    GuidText(kLibidTavelMedia, libid);
    wchar_t version[16];
    std::swprintf(version, 16, L"%u.%u", kLibVersionMajor, kLibVersionMinor);
    Registrar registrar;
    registrar.SetPerUser(scope == RegistrationScope::User);
    RETURN_IF_FAILED(registrar.AddReplacement(L"CLSID", clsid));
    RETURN_IF_FAILED(registrar.AddReplacement(L"DESCRIPTION", entry.description));
    RETURN_IF_FAILED(registrar.AddReplacement(L"MODULE", modulePath ? modulePath : L""));
    RETURN_IF_FAILED(registrar.AddReplacement(L"PROGID", entry.progId));
    RETURN_IF_FAILED(registrar.AddReplacement(L"CURRENTPROGID", entry.currentProgId));
    RETURN_IF_FAILED(registrar.AddReplacement(L"LIBID", libid));
    RETURN_IF_FAILED(registrar.AddReplacement(L"VERSION", version));
    return doRegister ? registrar.RegisterScript(kClassScript) : registrar.UnregisterScript(kClassScript);
}

}  // namespace

RegistrationScope ScopeOfCommandLine(const wchar_t* cmdLine) noexcept {
    return IsPerUserCommandLine(cmdLine) ? RegistrationScope::User : RegistrationScope::Machine;
}

HRESULT RegisterServer(const wchar_t* modulePath, RegistrationScope scope) noexcept {
    if (!modulePath) return E_POINTER;
    for (const ClassEntry& entry : kClasses) RETURN_IF_FAILED(RunClassScript(entry, modulePath, scope, true));
    return RegisterModuleTypeLib(modulePath, scope == RegistrationScope::User);
}

HRESULT UnregisterServer(RegistrationScope scope) noexcept {
    HRESULT result = S_OK;
    auto keep = [&result](HRESULT hr) {
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    };
    for (const ClassEntry& entry : kClasses) keep(RunClassScript(entry, nullptr, scope, false));
    // A library that is not registered is already what we want; asking to
    // unregister it anyway fails (with E_INVALIDARG under Wine). The library
    // key is shared by the 32-bit and the 64-bit registry views, each DLL
    // registering its own system kind below it: only this kind's entry counts.
    // The merged classes root shows a user's registration as well as the
    // machine's.
    wchar_t libid[kGuidChars];
    GuidText(kLibidTavelMedia, libid);
    constexpr size_t kKeyChars = 128;
    wchar_t key[kKeyChars];
    std::swprintf(key, kKeyChars, L"TypeLib\\%ls\\%u.%u\\0\\%ls", libid, kLibVersionMajor, kLibVersionMinor,
                  kOwnSysKind == SYS_WIN64 ? L"win64" : L"win32");
    UniqueRegKey typeLibKey;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, typeLibKey.put()) == ERROR_SUCCESS) {
        typeLibKey.reset();
        keep(UnregisterTypeLibrary(kLibidTavelMedia, kLibVersionMajor, kLibVersionMinor, LANG_NEUTRAL, kOwnSysKind,
                                   scope == RegistrationScope::User));
    }
    return result;
}

}  // namespace tavel::media
