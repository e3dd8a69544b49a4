// What both in-process servers do the same way when they register
// themselves: the DllInstall switch for per-user registration, and the
// registration of the type library embedded in the module. Their class
// entries are registry scripts (registrar.h).
#pragma once
#include <windows.h>
#include <oleauto.h>

namespace tavel {

// DllInstall's command line: "user", compared without regard to case over
// five characters (so the terminating null must match too: "USER" switches,
// "users" does not), selects per-user registration.
bool IsPerUserCommandLine(const wchar_t* cmdLine) noexcept;

// Registers the type library embedded in the module at `modulePath`: per
// user through RegisterTypeLibForUser where the system has it, else (and per
// machine) through RegisterTypeLib.
HRESULT RegisterModuleTypeLib(const wchar_t* modulePath, bool perUser) noexcept;

// Removes one registered type library the same two ways.
HRESULT UnregisterTypeLibrary(REFGUID libid, WORD majorVersion, WORD minorVersion, LCID lcid, SYSKIND kind,
                              bool perUser) noexcept;

}  // namespace tavel
