/*
 * Routes type library registration either to the current user or to the whole machine. The
 * per-user functions are looked up on each call, and when the lookup gives null, control falls
 * through to the machine-wide function.
 */
#include "self_registration.h"

#include <cwchar>

#include "comptr.h"
#include "result.h"

namespace tavel {
namespace {

using RegisterForUserFn = HRESULT(WINAPI*)(ITypeLib*, OLECHAR*, OLECHAR*);
using UnregisterForUserFn = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);

// Looked up when needed rather than imported: older systems lack the per-user
// functions, and the machine-wide ones then serve.
template <class Fn>
Fn FindOleAutFunction(const char* name) noexcept {
    // GetModuleHandleW loads nothing and adds no reference, so the handle must not be freed.
    HMODULE oleaut = ::GetModuleHandleW(L"OLEAUT32.DLL");
    FARPROC proc = oleaut ? ::GetProcAddress(oleaut, name) : nullptr;
    // The casts check nothing: Fn must match the export's parameters and calling convention
    // exactly.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace

bool IsPerUserCommandLine(const wchar_t* cmdLine) noexcept {
    return cmdLine && ::_wcsnicmp(cmdLine, L"user", 5) == 0;
}

HRESULT RegisterModuleTypeLib(const wchar_t* modulePath, bool perUser) noexcept {
    ComPtr<ITypeLib> lib;
    // REGKIND_NONE loads the library without registering it, which leaves the choice of
    // registration to the code below.
    RETURN_IF_FAILED(::LoadTypeLibEx(modulePath, REGKIND_NONE, lib.Put()));
    OLECHAR* path = const_cast<OLECHAR*>(modulePath);
    if (perUser) {
        if (auto forUser = FindOleAutFunction<RegisterForUserFn>("RegisterTypeLibForUser"))
            return forUser(lib.Get(), path, nullptr);
    }
    return ::RegisterTypeLib(lib.Get(), path, nullptr);
}

HRESULT UnregisterTypeLibrary(REFGUID libid, WORD majorVersion, WORD minorVersion, LCID lcid, SYSKIND kind,
                              bool perUser) noexcept {
    if (perUser) {
        if (auto forUser = FindOleAutFunction<UnregisterForUserFn>("UnRegisterTypeLibForUser"))
            return forUser(libid, majorVersion, minorVersion, lcid, kind);
    }
    return ::UnRegisterTypeLib(libid, majorVersion, minorVersion, lcid, kind);
}

}  // namespace tavel
