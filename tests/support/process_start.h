// Starting a helper process from a test. Under Wine on a loaded machine a
// process start now and then fails at once with an internal error (seen:
// error 1359 for regsvr32, and a cscript that "did not start"), which says
// nothing of the code under test: a start is tried three times, 100 ms
// apart, before the test fails on it.
#pragma once
#include <windows.h>

#include <string>

namespace tavel_test {

// CreateProcessW with `commandLine` (no application name, default
// environment and folder); 0 when it started, otherwise the last error.
inline DWORD StartProcess(std::wstring commandLine, BOOL inheritHandles, STARTUPINFOW& startup,
                          PROCESS_INFORMATION& process, const wchar_t* application = nullptr) {
    DWORD error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::wstring line = commandLine;  // CreateProcessW may write into it
        if (::CreateProcessW(application, &line[0], nullptr, nullptr, inheritHandles, 0, nullptr, nullptr, &startup,
                             &process))
            return 0;
        error = ::GetLastError();
        ::Sleep(100);
    }
    return error;
}

}  // namespace tavel_test
