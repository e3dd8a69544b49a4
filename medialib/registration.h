// Self-registration of tavelmedia.dll, per machine or per user: the four
// classes with their ProgIDs under the classes root of the scope, and the
// embedded type library.
#pragma once
#include <windows.h>

namespace tavel::media {

// Machine: HKEY_CLASSES_ROOT. User: HKEY_CURRENT_USER\Software\Classes, and
// the type library through the per-user functions where the system has them.
enum class RegistrationScope { Machine, User };

// Writes every entry for the module at `modulePath` and registers its type
// library. Stops at the first failure and returns its code.
HRESULT RegisterServer(const wchar_t* modulePath, RegistrationScope scope = RegistrationScope::Machine) noexcept;

// Removes the class and ProgID keys and the type library registration. Keys
// that are already gone are no failure.
HRESULT UnregisterServer(RegistrationScope scope = RegistrationScope::Machine) noexcept;

// DllInstall's command line: "user", compared without regard to case over
// five characters (so the terminating null must match too), selects the
// user; anything else, or none, the machine.
RegistrationScope ScopeOfCommandLine(const wchar_t* cmdLine) noexcept;

}  // namespace tavel::media
