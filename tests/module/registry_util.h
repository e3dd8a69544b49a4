// Registering through regsvr32 and reading the registry back in tests.
#pragma once
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/process_start.h"

namespace tavel_test {

// The registry form of a GUID: {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}.
inline std::wstring GuidText(REFGUID guid) {
    wchar_t text[40] = {};
    ::StringFromGUID2(guid, text, 40);
    return text;
}

// Runs this architecture's regsvr32 (a 32-bit process finds the 32-bit one)
// with `arguments` and gives its exit code.
inline DWORD RunRegsvr32(const std::wstring& arguments) {
    std::wstring commandLine = L"regsvr32.exe " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const DWORD startError = tavel_test::StartProcess(commandLine, FALSE, startup, process);
    if (startError != 0) {
        ADD_FAILURE() << "cannot start regsvr32, error " << startError;
        return 0xFFFFFFFFu;
    }
    DWORD code = 0xFFFFFFFFu;
    if (::WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return code;
}

inline bool KeyExists(HKEY root, const std::wstring& path) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    ::RegCloseKey(key);
    return true;
}

// A REG_SZ value; false when the key or value is missing or of another type.
inline bool ReadString(HKEY root, const std::wstring& path, const wchar_t* name, std::wstring& out) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0, bytes = 0;
    bool ok = ::RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS && type == REG_SZ;
    if (ok) {
        std::wstring buffer(bytes / sizeof(wchar_t) + 1, L'\0');
        ok = ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&buffer[0]), &bytes) ==
             ERROR_SUCCESS;
        buffer.resize(bytes / sizeof(wchar_t));
        while (!buffer.empty() && buffer.back() == L'\0') buffer.pop_back();
        out = buffer;
    }
    ::RegCloseKey(key);
    return ok;
}

// The REG_SZ value, or "<missing>": a form to compare with what is expected.
inline std::wstring StringValue(HKEY root, const std::wstring& path, const wchar_t* name = nullptr) {
    std::wstring value;
    return ReadString(root, path, name, value) ? value : std::wstring(L"<missing>");
}

inline bool ReadDword(HKEY root, const std::wstring& path, const wchar_t* name, DWORD& out) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0, bytes = sizeof out;
    const bool ok = ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&out), &bytes) ==
                        ERROR_SUCCESS &&
                    type == REG_DWORD;
    ::RegCloseKey(key);
    return ok;
}

// Names of the direct subkeys; an empty set for a missing key.
inline std::set<std::wstring> SubkeyNames(HKEY root, const std::wstring& path) {
    std::set<std::wstring> names;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        DWORD length = 256;
        if (::RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.insert(std::wstring(name, length));
    }
    ::RegCloseKey(key);
    return names;
}

// Names of the values, "" standing for the default value.
inline std::set<std::wstring> ValueNames(HKEY root, const std::wstring& path) {
    std::set<std::wstring> names;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    wchar_t name[16384];
    for (DWORD i = 0;; ++i) {
        DWORD length = 16384;
        if (::RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.insert(std::wstring(name, length));
    }
    ::RegCloseKey(key);
    return names;
}

inline void DeleteTreeIfPresent(HKEY root, const std::wstring& path) {
    ::RegDeleteTreeW(root, path.c_str());
    ::RegDeleteKeyW(root, path.c_str());
}

}  // namespace tavel_test
