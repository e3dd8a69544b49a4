// Creating the control's worker threads. Tests that drive the control by hand
// (calling DSNotify and DSRequest themselves) suppress them: the control then
// behaves exactly as when thread creation fails, with no worker running.
#pragma once
#include <windows.h>

namespace tavel {

HANDLE CreateWorkerThread(LPTHREAD_START_ROUTINE routine, void* argument, DWORD* threadId) noexcept;

// Tests only: while set, CreateWorkerThread creates nothing and returns null.
void SuppressWorkerThreads(bool suppress) noexcept;

}  // namespace tavel
