/*
 * Implements reference-counted media objects whose answers a test sets through public fields, and
 * memory that faults when touched outside its pages. Where a method has a hook, the hook runs
 * before the fields are read, so it can change the very answer being given. Objects start with one
 * reference and delete themselves when the count reaches zero. A HostBlock holds a reference on
 * its format and drops it on destruction, and the live counters show whether blocks or formats
 * were left behind.
 */
#include "hostile_data/host_objects.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/test_media.h"

namespace tavel_test {

const char* HostCallName(HostCall call) {
    switch (call) {
        case HostCall::BlockQuery: return "block QueryInterface";
        case HostCall::BlockRelease: return "block Release";
        case HostCall::GetSize: return "GetSize";
        case HostCall::GetBuffer: return "GetBuffer";
        case HostCall::GetFormat: return "GetFormat";
        case HostCall::FormatQuery: return "format QueryInterface";
        case HostCall::FormatRelease: return "format Release";
        case HostCall::GetWaveFormat: return "GetWaveFormat";
        case HostCall::InfoGet: return "format info getter";
        default: return "?";
    }
}

// ---------------------------------------------------------------- GuardedBytes

namespace {
size_t PageBytes() {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwPageSize;
}
}  // namespace

// With 4096-byte pages, 5000 bytes need 2 data pages and 4 reserved ones. Aligned to the end, the
// data starts at offset 7288 and stops at 12288, exactly where the trailing guard begins. The 3192
// spare bytes in front are accessible, so a short read before the start does not fault in this
// mode. The start address gets no particular alignment.
GuardedBytes::GuardedBytes(size_t bytes, bool alignEnd) : m_size(bytes) {
    const size_t page = PageBytes();
    m_dataPages = (bytes + page - 1) / page;
    // Zero bytes still get one page; aligned to the end, Data() is then the guard's own address,
    // so any access through it faults.
    if (m_dataPages == 0) m_dataPages = 1;
    m_reserved = (m_dataPages + 2) * page;
    m_base = static_cast<BYTE*>(::VirtualAlloc(nullptr, m_reserved, MEM_RESERVE, PAGE_NOACCESS));
    // On failure Data() stays null, although Size() still reports the requested size.
    if (!m_base) return;
    // Only the middle pages are committed; the first and the last stay
    // reserved and inaccessible.
    if (!::VirtualAlloc(m_base + page, m_dataPages * page, MEM_COMMIT, PAGE_READWRITE)) {
        ::VirtualFree(m_base, 0, MEM_RELEASE);
        // Keeps the destructor from releasing the range a second time.
        m_base = nullptr;
        return;
    }
    m_data = alignEnd ? m_base + page + m_dataPages * page - bytes : m_base + page;
}

GuardedBytes::~GuardedBytes() {
    if (m_base) ::VirtualFree(m_base, 0, MEM_RELEASE);
}

// Fill the buffer before calling this. Only the data pages change; the guards stay inaccessible.
void GuardedBytes::Seal() {
    if (!m_base) return;
    DWORD old = 0;
    ::VirtualProtect(m_base + PageBytes(), m_dataPages * PageBytes(), PAGE_READONLY, &old);
}

void* PoisonPointer() {
    // Reserved once and never released, so no later allocation can land on this address and make
    // it readable.
    static void* page = ::VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
    return static_cast<BYTE*>(page) + 64;
}

// ---------------------------------------------------------------- HostFormat

LONG HostFormat::live = 0;
HostFormat::HostFormat(const tavel::FormatRecord& r) : record(r) { ::InterlockedIncrement(&live); }
HostFormat::~HostFormat() { ::InterlockedDecrement(&live); }

STDMETHODIMP HostFormat::QueryInterface(REFIID riid, void** ppv) {
    // Runs before the null check, so refused queries count as calls too.
    if (hook) hook(HostCall::FormatQuery);
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // IUnknown is answered even when answersAudioFormat is off, so the object can pose as one that
    // is not an audio format.
    if (::IsEqualIID(riid, IID_IUnknown) || (answersAudioFormat && ::IsEqualIID(riid, IID_IAudioFormat))) {
        *ppv = static_cast<IAudioFormat*>(this);
        AddRef();
        return S_OK;
    }
    // COM requires a null pointer on failure; a caller that tests the pointer instead of the
    // result will fault when it uses this one.
    if (queryLies) *ppv = PoisonPointer();
    return E_NOINTERFACE;
}
STDMETHODIMP_(ULONG) HostFormat::AddRef() { return static_cast<ULONG>(::InterlockedIncrement(&refs)); }
STDMETHODIMP_(ULONG) HostFormat::Release() {
    // Runs before the decrement, so the object still exists while the hook works.
    if (hook) hook(HostCall::FormatRelease);
    const LONG n = ::InterlockedDecrement(&refs);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}
// Hands out this same object with an extra reference, which the caller must release.
STDMETHODIMP HostFormat::GetObject(IUnknown** out) {
    *out = static_cast<IAudioFormat*>(this);
    AddRef();
    return S_OK;
}
STDMETHODIMP HostFormat::GetWaveFormat(BYTE* rec, LONG) {
    if (hook) hook(HostCall::GetWaveFormat);
    // A caller's record holds 180 bytes; what lies in them is the host's to choose.
    if (!writesNothing) std::memcpy(rec, record.bytes, tavel::kFormatRecordBytes);
    // The record advances after the copy: with record A and next holding B and C, successive calls
    // give A, B, C and then C again. It also advances when nothing was written or a failure is
    // returned.
    if (!next.empty()) {
        record = next.front();
        next.erase(next.begin());
    }
    return waveFormatResult;
}
STDMETHODIMP HostFormat::SetWaveFormat(BYTE*) { return E_NOTIMPL; }
// These getters run no hook and read the current record, so after GetWaveFormat they may already
// describe the following one.
STDMETHODIMP HostFormat::GetChannels(LONG* v) {
    *v = record.Wfx()->nChannels;
    return S_OK;
}
STDMETHODIMP HostFormat::GetSampleRate(LONG* v) {
    *v = static_cast<LONG>(record.Wfx()->nSamplesPerSec);
    return S_OK;
}
STDMETHODIMP HostFormat::GetBitsPerSample(LONG* v) {
    *v = record.Wfx()->wBitsPerSample;
    return S_OK;
}
STDMETHODIMP HostFormat::GetChannelMask(LONG* v) {
    *v = 0;
    return S_OK;
}
STDMETHODIMP HostFormat::SetChannelMask(LONG) { return E_NOTIMPL; }

// ---------------------------------------------------------------- HostBlock

LONG HostBlock::live = 0;
HostBlock::HostBlock() { ::InterlockedIncrement(&live); }
HostBlock::~HostBlock() {
    // With a HostFormat this runs its FormatRelease hook while the block is being destroyed.
    if (format) format->Release();
    // The block is still counted in live while this runs.
    if (onDestroy) onDestroy();
    ::InterlockedDecrement(&live);
}
STDMETHODIMP HostBlock::QueryInterface(REFIID riid, void** ppv) {
    if (hook) hook(HostCall::BlockQuery);
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (::IsEqualIID(riid, IID_IUnknown) || (answersDataBlock && ::IsEqualIID(riid, IID_IDataBlock))) {
        *ppv = static_cast<IDataBlock*>(this);
        AddRef();
        return S_OK;
    }
    if (queryLies) *ppv = PoisonPointer();
    return E_NOINTERFACE;
}
STDMETHODIMP_(ULONG) HostBlock::AddRef() { return static_cast<ULONG>(::InterlockedIncrement(&refs)); }
STDMETHODIMP_(ULONG) HostBlock::Release() {
    if (hook) hook(HostCall::BlockRelease);
    const LONG n = ::InterlockedDecrement(&refs);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}
STDMETHODIMP HostBlock::GetBuffer(BYTE** out) {
    if (hook) hook(HostCall::GetBuffer);
    *out = buffer;
    return S_OK;
}
STDMETHODIMP HostBlock::GetSize(LONG* out) {
    if (hook) hook(HostCall::GetSize);
    *out = size;
    return S_OK;
}
STDMETHODIMP HostBlock::GetFormat(IUnknown** out) {
    if (hook) hook(HostCall::GetFormat);
    *out = format;
    // The caller gets its own reference. A block without a format reports success with a null
    // pointer.
    if (format) format->AddRef();
    return S_OK;
}
void HostBlock::Fill(size_t bytes, BYTE seed) {
    // Resizing may move the bytes, so a pointer obtained from an earlier GetBuffer can become
    // stale. To claim a false size, set size after Fill, which overwrites it.
    owned.resize(bytes);
    for (size_t i = 0; i < bytes; ++i) owned[i] = PatternByte(seed, i);
    buffer = owned.empty() ? nullptr : owned.data();
    size = static_cast<LONG>(bytes);
}

HostBlock* MakeHostBlock(const tavel::FormatRecord& format, size_t size, BYTE seed,
                         std::function<void(HostCall)> hook) {
    auto* block = new HostBlock();
    block->Fill(size, seed);
    auto* fmt = new HostFormat(format);
    // The format gets a copy of the hook and the block the original, so a Trigger passed here
    // directly counts separately in each object.
    fmt->hook = hook;
    // The block takes over the reference the format was created with, so there is no AddRef.
    block->format = static_cast<IAudioFormat*>(fmt);
    block->hook = std::move(hook);
    return block;
}

// ---------------------------------------------------------------- HostFormatInfo

STDMETHODIMP HostFormatInfo::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (::IsEqualIID(riid, IID_IUnknown) || (answersInfo && ::IsEqualIID(riid, IID_IAudioFormatInfo))) {
        *ppv = static_cast<IAudioFormatInfo*>(this);
        AddRef();
        return S_OK;
    }
    // As with the other objects, only a refused query can return the poison pointer.
    if (queryLies) *ppv = PoisonPointer();
    return E_NOINTERFACE;
}
STDMETHODIMP_(ULONG) HostFormatInfo::AddRef() { return static_cast<ULONG>(::InterlockedIncrement(&refs)); }
STDMETHODIMP_(ULONG) HostFormatInfo::Release() {
    const LONG n = ::InterlockedDecrement(&refs);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}
STDMETHODIMP HostFormatInfo::GetChannels(LONG* v) {
    // All four getters report the same InfoGet kind, so a Trigger set to occurrence 3 fires on the
    // third getter call, whichever it is.
    if (hook) hook(HostCall::InfoGet);
    *v = channels;
    // The value is written even when a failure is returned, so a caller that ignores the result
    // still sees a number.
    return fail[0];
}
STDMETHODIMP HostFormatInfo::GetSampleRate(LONG* v) {
    if (hook) hook(HostCall::InfoGet);
    *v = rate;
    return fail[1];
}
STDMETHODIMP HostFormatInfo::GetBitsPerSample(LONG* v) {
    if (hook) hook(HostCall::InfoGet);
    *v = bits;
    return fail[2];
}
STDMETHODIMP HostFormatInfo::GetChannelMask(LONG* v) {
    if (hook) hook(HostCall::InfoGet);
    *v = mask;
    return fail[3];
}

// ---------------------------------------------------------------- ProbeConverter

STDMETHODIMP ProbeConverter::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (::IsEqualIID(riid, IID_IUnknown) || ::IsEqualIID(riid, IID_IFormatConverter)) {
        *ppv = static_cast<IFormatConverter*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}
STDMETHODIMP_(ULONG) ProbeConverter::AddRef() { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }
STDMETHODIMP_(ULONG) ProbeConverter::Release() {
    const LONG n = ::InterlockedDecrement(&m_refs);
    // The destructor writes through m_destroyed, so the test's flag must outlive the last
    // reference.
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

}  // namespace tavel_test
