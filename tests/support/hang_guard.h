// A watchdog for a test whose code under test could wait for ever on the
// test's own thread: when the guard's scope has not been left within the
// bound, the process prints what hung and ends with a failing code, so the
// hang shows as a failed test instead of holding up the run. Depends only on
// Windows.
#pragma once
#include <windows.h>

#include <cstdio>

namespace tavel_test {

class HangGuard {
public:
    static constexpr UINT kHangExitCode = 86;

    HangGuard(const char* what, DWORD boundMs) noexcept
        : m_what(what), m_boundMs(boundMs), m_left(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        if (m_left) m_thread = ::CreateThread(nullptr, 0, &Watch, this, 0, nullptr);
    }
    ~HangGuard() {
        if (m_thread) {
            ::SetEvent(m_left);
            ::WaitForSingleObject(m_thread, INFINITE);
            ::CloseHandle(m_thread);
        }
        if (m_left) ::CloseHandle(m_left);
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

private:
    static DWORD WINAPI Watch(void* parameter) {
        auto* self = static_cast<HangGuard*>(parameter);
        if (::WaitForSingleObject(self->m_left, self->m_boundMs) == WAIT_TIMEOUT) {
            std::fprintf(stderr, "hung: %s did not return within %lu ms\n", self->m_what,
                         static_cast<unsigned long>(self->m_boundMs));
            std::fflush(stderr);
            ::TerminateProcess(::GetCurrentProcess(), kHangExitCode);
        }
        return 0;
    }

    const char* m_what;
    DWORD m_boundMs;
    HANDLE m_left;
    HANDLE m_thread = nullptr;
};

}  // namespace tavel_test
