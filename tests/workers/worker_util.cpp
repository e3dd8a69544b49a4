#include "workers/worker_util.h"

#include <thread>

#include "support/control_fixture.h"
#include "support/test_media.h"

namespace tavel_test {
namespace {

struct HandleEntryEx {
    PVOID object;
    ULONG_PTR processId;
    ULONG_PTR handleValue;
    ULONG grantedAccess;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG handleAttributes;
    ULONG reserved;
};
struct HandleInformationEx {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntryEx handles[1];
};
constexpr ULONG kSystemExtendedHandleInformation = 64;
using QuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

}  // namespace

long CountHandlesFromSystem() {
    auto query = reinterpret_cast<QuerySystemInformationFn>(reinterpret_cast<void (*)()>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return -1;
    std::vector<BYTE> buffer(1 << 20);
    for (int attempt = 0; attempt < 6; ++attempt) {
        ULONG needed = 0;
        const LONG status = query(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                                  &needed);
        if (status == 0) {
            const auto* info = reinterpret_cast<const HandleInformationEx*>(buffer.data());
            const ULONG_PTR pid = ::GetCurrentProcessId();
            long n = 0;
            for (ULONG_PTR i = 0; i < info->count; ++i)
                if (info->handles[i].processId == pid) ++n;
            return n;
        }
        buffer.resize(buffer.size() * 2 > needed ? buffer.size() * 2 : needed + 4096);
    }
    return -1;
}

SIZE_T CommittedPrivateBytes() {
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION info;
    for (BYTE* p = nullptr; ::VirtualQuery(p, &info, sizeof info) == sizeof info;
         p = static_cast<BYTE*>(info.BaseAddress) + info.RegionSize) {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
        if (static_cast<BYTE*>(info.BaseAddress) + info.RegionSize < p) break;
    }
    return total;
}

ResourceFigures TakeFigures() { return {CountProcessThreads(), CountHandlesFromSystem(), CommittedPrivateBytes()}; }

ResourceFigures TakeFiguresSettled(int expectedThreads) {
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
    const bool done = ::WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
    ::CloseHandle(thread);
    return done;
}

HoldingBlock::~HoldingBlock() {
    if (format) format->Release();
    if (goneThreadId) *goneThreadId = ::GetCurrentThreadId();
    if (held) {
        IUnknown* last = held;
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
    if (held) held->AddRef();
    block->gone = gone;
    return block;
}

}  // namespace tavel_test
