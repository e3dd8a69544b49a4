#include "medialib/registration.h"

#include <oleauto.h>

#include <cwchar>

#include "com/handle.h"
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

// Creates (or opens) root\subKey and sets one string value; name null sets the default value.
HRESULT SetString(HKEY root, const wchar_t* subKey, const wchar_t* name, const wchar_t* value) noexcept {
    UniqueRegKey key;
    LSTATUS status = ::RegCreateKeyExW(root, subKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(), nullptr);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    const DWORD bytes = static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t));
    status = ::RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

HRESULT DeleteTree(HKEY root, const wchar_t* subKey) noexcept {
    const LSTATUS status = ::RegDeleteTreeW(root, subKey);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(status);
    // RegDeleteTreeW empties the key; the key itself goes with RegDeleteKeyW.
    const LSTATUS removed = ::RegDeleteKeyW(root, subKey);
    if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(removed);
    return S_OK;
}

// Longest key path written here: "CLSID\{guid}\VersionIndependentProgID".
constexpr size_t kKeyChars = 128;

HRESULT RegisterOneClass(HKEY root, const ClassEntry& entry, const wchar_t* modulePath, const wchar_t* libid) noexcept {
    wchar_t clsid[kGuidChars];
    GuidText(*entry.clsid, clsid);
    wchar_t key[kKeyChars];

    std::swprintf(key, kKeyChars, L"CLSID\\%ls", clsid);
    RETURN_IF_FAILED(SetString(root, key, nullptr, entry.description));
    std::swprintf(key, kKeyChars, L"CLSID\\%ls\\InprocServer32", clsid);
    RETURN_IF_FAILED(SetString(root, key, nullptr, modulePath));
    RETURN_IF_FAILED(SetString(root, key, L"ThreadingModel", L"Both"));
    std::swprintf(key, kKeyChars, L"CLSID\\%ls\\ProgID", clsid);
    RETURN_IF_FAILED(SetString(root, key, nullptr, entry.progId));
    std::swprintf(key, kKeyChars, L"CLSID\\%ls\\VersionIndependentProgID", clsid);
    RETURN_IF_FAILED(SetString(root, key, nullptr, entry.currentProgId));
    std::swprintf(key, kKeyChars, L"CLSID\\%ls\\TypeLib", clsid);
    RETURN_IF_FAILED(SetString(root, key, nullptr, libid));
    std::swprintf(key, kKeyChars, L"CLSID\\%ls\\Version", clsid);
    RETURN_IF_FAILED(SetString(root, key, nullptr, L"1.0"));

    RETURN_IF_FAILED(SetString(root, entry.progId, nullptr, entry.description));
    std::swprintf(key, kKeyChars, L"%ls\\CLSID", entry.progId);
    RETURN_IF_FAILED(SetString(root, key, nullptr, clsid));

    RETURN_IF_FAILED(SetString(root, entry.currentProgId, nullptr, entry.description));
    std::swprintf(key, kKeyChars, L"%ls\\CLSID", entry.currentProgId);
    RETURN_IF_FAILED(SetString(root, key, nullptr, clsid));
    std::swprintf(key, kKeyChars, L"%ls\\CurVer", entry.currentProgId);
    RETURN_IF_FAILED(SetString(root, key, nullptr, entry.progId));
    return S_OK;
}

// The classes root of the scope: HKEY_CLASSES_ROOT for the machine, the
// user's Software\Classes (created when missing) for one user.
HRESULT OpenClassesRoot(RegistrationScope scope, UniqueRegKey& userClasses, HKEY& root) noexcept {
    if (scope == RegistrationScope::Machine) {
        root = HKEY_CLASSES_ROOT;
        return S_OK;
    }
    const LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, 0,
                                             KEY_READ | KEY_WRITE, nullptr, userClasses.put(), nullptr);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
    root = userClasses.get();
    return S_OK;
}

using RegisterForUserFn = HRESULT(WINAPI*)(ITypeLib*, OLECHAR*, OLECHAR*);
using UnregisterForUserFn = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);

// Looked up when needed rather than imported: older systems lack the per-user
// functions, and the machine-wide ones then serve.
template <class Fn>
Fn FindOleAutFunction(const char* name) noexcept {
    HMODULE oleaut = ::GetModuleHandleW(L"OLEAUT32.DLL");
    FARPROC proc = oleaut ? ::GetProcAddress(oleaut, name) : nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace

RegistrationScope ScopeOfCommandLine(const wchar_t* cmdLine) noexcept {
    return cmdLine && ::_wcsnicmp(cmdLine, L"user", 5) == 0 ? RegistrationScope::User : RegistrationScope::Machine;
}

HRESULT RegisterServer(const wchar_t* modulePath, RegistrationScope scope) noexcept {
    if (!modulePath) return E_POINTER;
    UniqueRegKey userClasses;
    HKEY root = nullptr;
    RETURN_IF_FAILED(OpenClassesRoot(scope, userClasses, root));
    wchar_t libid[kGuidChars];
    GuidText(kLibidTavelMedia, libid);
    for (const ClassEntry& entry : kClasses) RETURN_IF_FAILED(RegisterOneClass(root, entry, modulePath, libid));

    ITypeLib* typeLib = nullptr;
    RETURN_IF_FAILED(::LoadTypeLibEx(modulePath, REGKIND_NONE, &typeLib));
    HRESULT hr;
    auto forUser = scope == RegistrationScope::User
                       ? FindOleAutFunction<RegisterForUserFn>("RegisterTypeLibForUser")
                       : nullptr;
    if (forUser)
        hr = forUser(typeLib, const_cast<LPOLESTR>(modulePath), nullptr);
    else
        hr = ::RegisterTypeLib(typeLib, const_cast<LPOLESTR>(modulePath), nullptr);
    typeLib->Release();
    return hr;
}

HRESULT UnregisterServer(RegistrationScope scope) noexcept {
    UniqueRegKey userClasses;
    HKEY root = nullptr;
    RETURN_IF_FAILED(OpenClassesRoot(scope, userClasses, root));
    HRESULT result = S_OK;
    auto keep = [&result](HRESULT hr) {
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    };
    for (const ClassEntry& entry : kClasses) {
        wchar_t clsid[kGuidChars];
        GuidText(*entry.clsid, clsid);
        wchar_t key[kKeyChars];
        std::swprintf(key, kKeyChars, L"CLSID\\%ls", clsid);
        keep(DeleteTree(root, key));
        keep(DeleteTree(root, entry.progId));
        keep(DeleteTree(root, entry.currentProgId));
    }
    // A library that is not registered is already what we want; asking to
    // unregister it anyway fails (with E_INVALIDARG under Wine). The library
    // key is shared by the 32-bit and the 64-bit registry views, each DLL
    // registering its own system kind below it: only this kind's entry counts.
    // The merged classes root shows a user's registration as well as the
    // machine's.
    wchar_t libid[kGuidChars];
    GuidText(kLibidTavelMedia, libid);
    wchar_t key[kKeyChars];
    std::swprintf(key, kKeyChars, L"TypeLib\\%ls\\%u.%u\\0\\%ls", libid, kLibVersionMajor, kLibVersionMinor,
                  kOwnSysKind == SYS_WIN64 ? L"win64" : L"win32");
    UniqueRegKey typeLibKey;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, typeLibKey.put()) == ERROR_SUCCESS) {
        typeLibKey.reset();
        auto forUser = scope == RegistrationScope::User
                           ? FindOleAutFunction<UnregisterForUserFn>("UnRegisterTypeLibForUser")
                           : nullptr;
        if (forUser)
            keep(forUser(kLibidTavelMedia, kLibVersionMajor, kLibVersionMinor, LANG_NEUTRAL, kOwnSysKind));
        else
            keep(::UnRegisterTypeLib(kLibidTavelMedia, kLibVersionMajor, kLibVersionMinor, LANG_NEUTRAL, kOwnSysKind));
    }
    return result;
}

}  // namespace tavel::media
