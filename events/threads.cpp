#include "events/threads.h"

#include <atomic>

namespace tavel {
namespace {
std::atomic<bool> g_suppressed{false};
}

HANDLE CreateWorkerThread(LPTHREAD_START_ROUTINE routine, void* argument, DWORD* threadId) noexcept {
    if (threadId) *threadId = 0;
    if (g_suppressed.load()) return nullptr;
    return ::CreateThread(nullptr, 0, routine, argument, 0, threadId);
}

void SuppressWorkerThreads(bool suppress) noexcept { g_suppressed.store(suppress); }

}  // namespace tavel
