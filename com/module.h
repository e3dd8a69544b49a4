// Process-wide state of an in-process server: the module lock count that
// DllCanUnloadNow reports, the per-user registration flag, the module handle,
// and clean-up functions run when the module is torn down.
#pragma once
#include <windows.h>

#include <string>

namespace tavel {

class Module {
public:
    static void Lock() noexcept;
    static void Unlock() noexcept;
    static LONG LockCount() noexcept;

    static HINSTANCE Instance() noexcept;
    static void SetInstance(HINSTANCE instance) noexcept;
    // The full path of the module file, however long (up to the 32767
    // characters a path can have), for registration.
    static HRESULT FilePath(std::wstring& path) noexcept;

    // Switched on by DllInstall's "user" switch, never off again.
    static bool PerUser() noexcept;
    static void SetPerUser() noexcept;

    // Functions run, newest first, when the module is torn down (process detach).
    static bool AddTermFunc(void (*func)(void*), void* context) noexcept;
    static void Term() noexcept;
};

}  // namespace tavel
