/*
 * Gives a test a message-only window whose procedure answers asks and counts asks, pings and timer
 * ticks in the HostWindow that the window's user data points at. The window belongs to the thread
 * that constructs it, which must also destroy it. The two static functions look at the calling
 * thread's own queue for a message sent from another thread, without dispatching it.
 */
#include "support/host_window.h"

namespace tavel_test {
namespace {

constexpr wchar_t kClassName[] = L"tavel_test.HostWindow";
constexpr UINT_PTR kTimerId = 1;

bool RegisterOnce(WNDPROC procedure) noexcept {
    // Registration runs once per process; later calls return the first result.
    static const bool registered = [procedure] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = procedure;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = kClassName;
        return ::RegisterClassW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

}  // namespace

HostWindow::HostWindow() noexcept {
    if (!RegisterOnce(&Procedure)) return;
    m_hwnd = ::CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ::GetModuleHandleW(nullptr),
                               nullptr);
    // Messages sent during creation find no object yet and go to DefWindowProcW.
    if (m_hwnd) ::SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

HostWindow::~HostWindow() {
    if (!m_hwnd) return;
    ::KillTimer(m_hwnd, kTimerId);
    ::SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, 0);
    ::DestroyWindow(m_hwnd);
}

bool HostWindow::StartTimer(UINT intervalMs) noexcept {
    return m_hwnd && ::SetTimer(m_hwnd, kTimerId, intervalMs, nullptr) != 0;
}

LRESULT CALLBACK HostWindow::Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<HostWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && message == kAskMessage) {
        self->m_askedOn.store(::GetCurrentThreadId());
        ++self->m_asked;
        return kAnswer;
    }
    if (self && message == kPingMessage) {
        ++self->m_pings;
        return 0;
    }
    if (self && message == WM_TIMER) {
        ++self->m_timers;
        return 0;
    }
    return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

bool HostWindow::SentMessagePending() noexcept {
    // The high word tells what is in the queue now; looking serves nothing.
    return (HIWORD(::GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE) != 0;
}

bool HostWindow::WaitForSentMessage(DWORD timeoutMs) noexcept {
    const ULONGLONG startMs = ::GetTickCount64();
    // The loop dispatches nothing, so the message is still waiting when this returns true. A
    // timeout of 0 still looks once.
    while (!SentMessagePending()) {
        if (::GetTickCount64() - startMs >= timeoutMs) return false;
        ::Sleep(1);
    }
    return true;
}

}  // namespace tavel_test
