// Where the built tavelstrom.dll is, as a Windows path. ./tavel exports the
// build folder as TAVEL_BUILD_DIR (a Unix path); without it the folder this
// test was configured in serves.
#pragma once
#include <windows.h>

#include <string>

namespace tavel_test {

inline std::wstring UnixToWindowsPath(const std::string& unixPath) {
    // Wine's own conversion, when running under Wine.
    using ToDosFn = WCHAR*(CDECL*)(const char*);
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    FARPROC proc = kernel ? ::GetProcAddress(kernel, "wine_get_dos_file_name") : nullptr;
    if (proc) {
        auto toDos = reinterpret_cast<ToDosFn>(reinterpret_cast<void (*)()>(proc));
        if (WCHAR* dos = toDos(unixPath.c_str())) {
            std::wstring result(dos);
            ::HeapFree(::GetProcessHeap(), 0, dos);
            return result;
        }
    }
    std::wstring result = L"Z:";
    for (char c : unixPath) result.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return result;
}

inline std::wstring BuildDir() {
    char buffer[4096];
    const DWORD n = ::GetEnvironmentVariableA("TAVEL_BUILD_DIR", buffer, sizeof buffer);
    std::string dir = (n > 0 && n < sizeof buffer) ? std::string(buffer, n) : std::string(TAVEL_TEST_BUILD_DIR);
    if (!dir.empty() && (dir[0] == '/')) return UnixToWindowsPath(dir);
    return std::wstring(dir.begin(), dir.end());
}

inline std::wstring TavelstromDllPath() {
    std::wstring dir = BuildDir();
    if (!dir.empty() && dir.back() != L'\\') dir.push_back(L'\\');
    return dir + L"tavelstrom.dll";
}

}  // namespace tavel_test
