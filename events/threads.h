// Creating, waiting for and ending the control's worker threads. Tests that
// drive the control by hand (calling DSNotify and DSRequest themselves)
// suppress the threads: the control then behaves exactly as when thread
// creation fails, with no worker running.
//
// Every worker keeps the module that holds its code loaded for as long as it
// runs: the reference is taken before the thread exists and given back by the
// call that ends the thread, so no host unloading unused libraries can unmap
// code under a worker, whatever happened to the object it served.
#pragma once
#include <windows.h>

namespace tavel {

// How long a release waits for one worker before ending it by force.
inline constexpr DWORD kWorkerStopWaitMs = 5000;

// Runs routine(argument) on a new thread that holds a reference to this
// module; the thread ends through ExitWorkerThread with the routine's result.
// The thread id is stored before the thread runs. Null when the thread (or
// what it needs to start) cannot be created.
HANDLE CreateWorkerThread(LPTHREAD_START_ROUTINE routine, void* argument, DWORD* threadId) noexcept;

// Ends the calling worker thread and gives back its module reference in one
// step, so no code of the module runs after the reference is gone.
[[noreturn]] void ExitWorkerThread(DWORD exitCode) noexcept;

// An auto-reset event, initially not signalled, unnamed.
HANDLE CreateWorkerEvent() noexcept;

// Suspends the thread, reads its exit code and terminates it with that code.
// Whatever the thread held (its stack, its module reference, references and
// locks it had taken) stays held.
void EndThreadByForce(HANDLE thread) noexcept;

// Waits for handle at most timeoutMs (INFINITE: no limit), dispatching every
// message of the calling thread meanwhile. A host's thread that waits for a
// worker must keep serving its windows: an event handler on the worker that
// sends a message to one of them (how hosts hand work to their UI thread)
// gets its answer and can finish, instead of being waited for in vain and
// ended by force. The limit counts from the call, however often messages
// wake the wait. A quit message taken from the queue meanwhile is posted
// again before returning, so the host's own loop still sees it.
// Returns WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitWithMessageLoop(HANDLE handle, DWORD timeoutMs) noexcept;

// Tests only: while set, CreateWorkerThread creates nothing and returns null.
void SuppressWorkerThreads(bool suppress) noexcept;
// Tests only: while set, CreateWorkerEvent fails and returns null.
void FailWorkerEvents(bool fail) noexcept;

}  // namespace tavel
