/*
 * Samples thread count and private memory, runs calls under a time limit, and builds data blocks
 * that report their own destruction. Figures taken before and after some work can be compared once
 * ending threads have settled. A block's destructor releases the held object before it signals, so
 * a waiter wakes with that release finished.
 */
#include "workers/worker_util.h"

#include <thread>

#include "support/control_fixture.h"
#include "support/process_counters.h"
#include "support/test_media.h"

namespace tavel_test {

SIZE_T CommittedPrivateBytes() { return static_cast<SIZE_T>(CountPrivateBytes()); }

ResourceFigures TakeFigures() { return {CountProcessThreads(), CommittedPrivateBytes()}; }

ResourceFigures TakeFiguresSettled(int expectedThreads) {
    // At most 100 sleeps of 10 ms; if extra threads remain, their figures are returned without an
    // error.
    for (int i = 0; i < 100 && CountProcessThreads() > expectedThreads; ++i) ::Sleep(10);
    return TakeFigures();
}

namespace {
DWORD WINAPI RunJob(void* p) {
    auto* job = static_cast<std::function<void()>*>(p);
    ::CoInitialize(nullptr);
    (*job)();
    ::CoUninitialize();
    delete job;
    return 0;
}
}  // namespace

bool RunWithin(DWORD timeoutMs, std::function<void()> call) {
    auto* job = new std::function<void()>(std::move(call));
    HANDLE thread = ::CreateThread(nullptr, 0, &RunJob, job, 0, nullptr);
    if (!thread) {
        delete job;
        return false;
    }
    // After a timeout RunJob still owns the job, so anything the call captured by reference must
    // outlive that thread.
    const bool done = ::WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
    ::CloseHandle(thread);
    return done;
}

HoldingBlock::~HoldingBlock() {
    if (format) format->Release();
    // Written before the event is set, so a woken waiter can read it.
    if (goneThreadId) *goneThreadId = ::GetCurrentThreadId();
    if (held) {
        IUnknown* last = held;
        // Cleared first, so code run by the Release finds no stale pointer.
        held = nullptr;
        last->Release();
    }
    if (gone) ::SetEvent(gone);
}
STDMETHODIMP HoldingBlock::GetBuffer(BYTE** out) {
    *out = bytes.empty() ? nullptr : bytes.data();
    return S_OK;
}
STDMETHODIMP HoldingBlock::GetSize(LONG* out) {
    *out = static_cast<LONG>(bytes.size());
    return S_OK;
}
STDMETHODIMP HoldingBlock::GetFormat(IUnknown** out) {
    *out = format;
    // The caller gets its own reference; without a format it gets null and S_OK.
    if (format) format->AddRef();
    return S_OK;
}

HoldingBlock* MakeHoldingBlock(const tavel::FormatRecord& format, size_t size, IUnknown* held, HANDLE gone) {
    tavel::CComObject<HoldingBlock>* block = nullptr;
    if (FAILED(tavel::CreateComObject<HoldingBlock>(&block))) return nullptr;
    tavel::CComObject<TestFormat>* f = nullptr;
    if (SUCCEEDED(tavel::CreateComObject<TestFormat>(&f))) {
        f->record = format;
        block->format = static_cast<IAudioFormat*>(f);
    }
    block->bytes.resize(size);
    for (size_t i = 0; i < size; ++i) block->bytes[i] = PatternByte(3, i);
    block->held = held;
    // Balanced by the destructor's Release; the caller keeps its own reference.
    if (held) held->AddRef();
    block->gone = gone;
    return block;
}

}  // namespace tavel_test
