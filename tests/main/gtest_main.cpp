// The entry point of every test executable. It runs the tests, flushes what
// they printed and ends the process at once: the ordinary exit path (C++
// static destructors, thread-local clean-up of the static runtime, DLL
// detach) sometimes crashes under Wine after every test has passed, which
// would fail a passing run.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(result));
    return result;
}
