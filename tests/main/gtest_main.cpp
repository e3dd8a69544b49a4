// The entry point of every test executable. It runs the tests, flushes what
// they printed and ends the process at once: the ordinary exit path (C++
// static destructors, thread-local clean-up of the static runtime, DLL
// detach) sometimes crashes under Wine after every test has passed, which
// would fail a passing run.
//
// A crash on any thread while the tests run fails the run, with a line that
// says where, whatever the prefix's debugger settings would make of it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// The exit status of a run that crashed (not a count of failed tests).
constexpr UINT kCrashedExitCode = 0xC0DE;

LONG WINAPI ReportCrash(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info ? info->ExceptionRecord : nullptr;
    std::fprintf(stderr, "test run crashed: unhandled exception 0x%08lx at %p on thread %lu\n",
                 record ? static_cast<unsigned long>(record->ExceptionCode) : 0UL,
                 record ? record->ExceptionAddress : nullptr, static_cast<unsigned long>(::GetCurrentThreadId()));
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), kCrashedExitCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
    ::SetUnhandledExceptionFilter(&ReportCrash);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(result));
    return result;
}
