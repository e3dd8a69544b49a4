// A test executable whose test crashes on a thread of its own. The ctest
// entry expects the run to fail: a crash must never count as a pass.
#include <windows.h>

#include <gtest/gtest.h>

namespace {

DWORD WINAPI WriteThroughNull(void*) {
    *static_cast<volatile int*>(nullptr) = 1;
    return 0;
}

TEST(CrashedRun, CrashOnAWorkerThreadFailsTheRun) {
    HANDLE thread = ::CreateThread(nullptr, 0, &WriteThroughNull, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ::WaitForSingleObject(thread, 10000);
    ::CloseHandle(thread);
}

}  // namespace
