// Creating, waiting for and ending the control's worker threads. Tests that
// drive the control by hand (calling DSNotify and DSRequest themselves)
// suppress the threads: the control then behaves exactly as when thread
// creation fails, with no worker running.
#pragma once
#include <windows.h>

namespace tavel {

// How long a release waits for one worker before ending it by force.
inline constexpr DWORD kWorkerStopWaitMs = 5000;

HANDLE CreateWorkerThread(LPTHREAD_START_ROUTINE routine, void* argument, DWORD* threadId) noexcept;

// An auto-reset event, initially not signalled, unnamed.
HANDLE CreateWorkerEvent() noexcept;

// Suspends the thread, reads its exit code and terminates it with that code.
void EndThreadByForce(HANDLE thread) noexcept;

// Waits for handle without a time limit, dispatching the calling thread's
// window messages meanwhile.
void WaitWithMessageLoop(HANDLE handle) noexcept;

// Tests only: while set, CreateWorkerThread creates nothing and returns null.
void SuppressWorkerThreads(bool suppress) noexcept;
// Tests only: while set, CreateWorkerEvent fails and returns null.
void FailWorkerEvents(bool fail) noexcept;

}  // namespace tavel
