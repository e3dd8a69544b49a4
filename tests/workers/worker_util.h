// Helpers of the worker and release tests: what the process holds (threads
// and committed private memory), a call run under a watchdog, and a
// host data block that owns a reference to the control.
#pragma once
#include <windows.h>

#include <functional>
#include <vector>

#include "com/object.h"
#include "media/format_record.h"
#include "media/media_interfaces.h"

namespace tavel_test {

// Committed private memory of this process, summed over VirtualQuery regions.
SIZE_T CommittedPrivateBytes();

struct ResourceFigures {
    int threads;
    SIZE_T privateBytes;
};
ResourceFigures TakeFigures();
// Waits (up to a second) for threads that are ending to be gone, then reads.
ResourceFigures TakeFiguresSettled(int expectedThreads);

// Runs call on a thread of its own; false when it has not returned within
// timeoutMs (the thread is then left running: the test has failed).
bool RunWithin(DWORD timeoutMs, std::function<void()> call);

// A host data block that may own one reference to some object (the control)
// and drops it when the block itself goes, signalling `gone` after that.
class HoldingBlock : public tavel::CComObjectRootEx<tavel::CComMultiThreadModel>, public IDataBlock {
public:
    using Interfaces = tavel::InterfaceList<tavel::Iface<IDataBlock>>;
    ~HoldingBlock();
    STDMETHOD(GetBuffer)(BYTE** out) override;
    STDMETHOD(GetSize)(LONG* out) override;
    STDMETHOD(GetFormat)(IUnknown** out) override;

    std::vector<BYTE> bytes;
    IUnknown* format = nullptr;  // owned
    IUnknown* held = nullptr;    // owned; released last
    HANDLE gone = nullptr;       // not owned; signalled once `held` is released
    DWORD* goneThreadId = nullptr;  // not owned; receives the thread that released `held`
};

// A PCM block of `size` pattern bytes that owns a reference to `held`.
HoldingBlock* MakeHoldingBlock(const tavel::FormatRecord& format, size_t size, IUnknown* held, HANDLE gone);

}  // namespace tavel_test
