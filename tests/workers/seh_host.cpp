// A host whose event handler raises a structured exception and does not
// handle it. The host's own unhandled-exception filter sees it on the
// control's dispatcher thread and, to show that no lock of the control is
// held there, calls into the control before it ends the process.
//
// Exit codes: kFilterReachedExit when the filter ran on the dispatcher thread
// and every call returned; anything else is a failure.
#include <windows.h>

#include <cstdio>

#include "support/fake_dsound.h"
#include "support/recording_sink.h"

namespace {

constexpr DWORD kRaisedCode = 0xE0BADC0D;
constexpr UINT kFilterReachedExit = 0x5E;

tavel::CComObject<CRIRevuvu2>* g_control = nullptr;

LONG WINAPI HostFilter(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode != kRaisedCode) ::ExitProcess(2);
    if (::GetCurrentThreadId() != g_control->Workers().Dispatcher().ThreadId()) ::ExitProcess(3);
    VARIANT_BOOL started = VARIANT_FALSE;
    if (g_control->IsStarted(&started) != S_OK || started != VARIANT_TRUE) ::ExitProcess(4);
    if (g_control->StopPlay() != S_OK) ::ExitProcess(5);
    std::fflush(stdout);
    ::ExitProcess(kFilterReachedExit);
}

}  // namespace

int main() {
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 10;
    tavel_test::FakeDirectSound ds;
    if (FAILED(tavel_test::CreateControl(&g_control))) return 11;
    tavel_test::EventLog log;
    tavel_test::RecordingSink sink(1, log);
    sink.onEvent = [](DISPID) { ::RaiseException(kRaisedCode, 0, 0, nullptr); };
    if (tavel_test::Connect(g_control->Self(), &sink) == 0) return 12;
    ::SetUnhandledExceptionFilter(&HostFilter);
    g_control->put_RequestInterval(10);
    if (g_control->StartPlay() != S_OK) return 13;
    ::Sleep(5000);
    return 1;  // the handler never ran, or the exception vanished
}
