// A small registry-script engine for self-registration.
//
// A script names a root key and, inside braces, the keys and values below it:
//
//     HKCR
//     {
//         NoRemove CLSID
//         {
//             ForceRemove {01234567-89AB-CDEF-0123-456789ABCDEF} = s 'My Class'
//             {
//                 InprocServer32 = s '%MODULE%'
//                 {
//                     val ThreadingModel = s 'Apartment'
//                 }
//             }
//         }
//     }
//
// Roots: HKCR (the classes root: HKEY_CLASSES_ROOT, or, when registering per
// user, HKEY_CURRENT_USER\Software\Classes), HKCU, HKLM, and their long
// HKEY_ names. A key is `[NoRemove|ForceRemove|Delete] name [= type data]
// [{ ... }]`; a named value is `val name = type data`. Types: s (string) and d
// (DWORD, decimal or 0x hex). Names and data are bare words (ending at white
// space) or quoted with apostrophes, where '' stands for one apostrophe.
// Keywords are recognised only as bare words.
//
// Registering creates every key and value; a ForceRemove key is first deleted
// with everything below it; a Delete key is deleted and nothing else is done
// with it. Unregistering deletes every key with all its subkeys, except
// NoRemove keys, which are kept while their contents are processed (their
// named values are deleted); Delete keys are left alone.
//
// %NAME% is replaced by the value given with AddReplacement, %% by a single %.
// Replacement happens after the script has been split into words, inside one
// name or data item, so a replacement value (a module path holding spaces,
// apostrophes or braces) is only ever data and cannot change what the script
// does. A key name may not contain a backslash: nesting is written with braces.
//
// The whole script is parsed and checked before the registry is touched; a
// malformed script or an unknown replacement gives REGISTRAR_E_SCRIPT.
#pragma once
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace tavel {

// HRESULT_FROM_WIN32(ERROR_INVALID_DATA)
constexpr HRESULT REGISTRAR_E_SCRIPT = static_cast<HRESULT>(0x8007000DL);

class Registrar {
public:
    Registrar() noexcept = default;

    // Adds or replaces %name%'s value. Names compare without regard to case.
    HRESULT AddReplacement(const wchar_t* name, const wchar_t* value) noexcept;

    // Maps HKCR to HKEY_CURRENT_USER\Software\Classes.
    void SetPerUser(bool perUser) noexcept { m_perUser = perUser; }

    HRESULT RegisterScript(const wchar_t* script) noexcept;
    HRESULT UnregisterScript(const wchar_t* script) noexcept;

    // Runs the script held in `module`'s resource of type "REGISTRY" with the
    // given id (UTF-8, with or without a byte-order mark, or UTF-16LE with one).
    HRESULT ResourceRegister(HMODULE module, UINT resourceId, bool doRegister) noexcept;

private:
    HRESULT Run(const wchar_t* script, size_t length, bool doRegister) noexcept;

    std::vector<std::pair<std::wstring, std::wstring>> m_replacements;
    bool m_perUser = false;
};

}  // namespace tavel
