// Host-side media objects that misbehave on purpose: every method can run a
// hook (calling back into the control, releasing it, changing what the next
// call reports), and a block's bytes can sit between guard pages so that any
// read outside them, or any write to them, faults.
#pragma once
#include <windows.h>
#include <mmreg.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "media/format_record.h"
#include "media/media_interfaces.h"

namespace tavel_test {

// Every host method the control (or the converter on its behalf) may call.
enum class HostCall {
    BlockQuery,      // QueryInterface on the data block
    BlockRelease,
    GetSize,
    GetBuffer,
    GetFormat,
    FormatQuery,     // QueryInterface on the block's format object
    FormatRelease,
    GetWaveFormat,
    InfoGet,         // any IAudioFormatInfo getter
    Count
};
const char* HostCallName(HostCall call);

// Runs `action` once, at the `occurrence`-th call of kind `call` (1 = first).
struct Trigger {
    HostCall call = HostCall::Count;
    int occurrence = 1;
    std::function<void()> action;
    int seen = 0;
    bool fired = false;
    void operator()(HostCall c) {
        if (fired || c != call || !action) return;
        if (++seen == occurrence) {
            fired = true;
            action();
        }
    }
};

// Committed pages with inaccessible pages on both sides. The usable bytes
// either end at the trailing guard (reads past the end fault) or start at the
// leading guard (reads before the start fault). After Seal() the bytes are
// read-only, so a write into the host's buffer faults too.
class GuardedBytes {
public:
    GuardedBytes(size_t bytes, bool alignEnd = true);
    ~GuardedBytes();
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    BYTE* Data() const { return m_data; }
    size_t Size() const { return m_size; }
    void Seal();

private:
    BYTE* m_base = nullptr;
    size_t m_reserved = 0;
    size_t m_dataPages = 0;
    BYTE* m_data = nullptr;
    size_t m_size = 0;
};

// IAudioFormat with a record of any content: GetWaveFormat writes at most the
// 180 bytes a caller's record holds, whatever cbSize claims, and `next`
// (when set) replaces the record after each GetWaveFormat, so the format can
// change from one call to the next.
class HostFormat : public IAudioFormat {
public:
    explicit HostFormat(const tavel::FormatRecord& record);
    virtual ~HostFormat();
    static LONG live;  // instances not yet destroyed
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;
    STDMETHOD(GetObject)(IUnknown** out) override;
    STDMETHOD(GetWaveFormat)(BYTE* rec, LONG flags) override;
    STDMETHOD(SetWaveFormat)(BYTE* rec) override;
    STDMETHOD(GetChannels)(LONG* v) override;
    STDMETHOD(GetSampleRate)(LONG* v) override;
    STDMETHOD(GetBitsPerSample)(LONG* v) override;
    STDMETHOD(GetChannelMask)(LONG* v) override;
    STDMETHOD(SetChannelMask)(LONG v) override;

    tavel::FormatRecord record;
    std::vector<tavel::FormatRecord> next;  // records for later calls, in order
    bool answersAudioFormat = true;
    bool queryLies = false;  // a refused QueryInterface still writes a pointer (PoisonPointer)
    HRESULT waveFormatResult = S_OK;
    bool writesNothing = false;  // GetWaveFormat leaves the caller's record as it was
    std::function<void(HostCall)> hook;
    LONG refs = 1;
};

// IDataBlock over caller-chosen bytes (not owned) or owned ones, with any
// size claim and any format object.
class HostBlock : public IDataBlock {
public:
    HostBlock();
    virtual ~HostBlock();
    static LONG live;  // instances not yet destroyed
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;
    STDMETHOD(GetBuffer)(BYTE** out) override;
    STDMETHOD(GetSize)(LONG* out) override;
    STDMETHOD(GetFormat)(IUnknown** out) override;

    // Owned bytes, filled with PatternByte(seed, i); buffer points at them.
    void Fill(size_t size, BYTE seed);

    BYTE* buffer = nullptr;
    LONG size = 0;
    std::vector<BYTE> owned;
    IUnknown* format = nullptr;  // owned reference
    bool answersDataBlock = true;
    bool queryLies = false;  // a refused QueryInterface still writes a pointer (PoisonPointer)
    std::function<void(HostCall)> hook;
    std::function<void()> onDestroy;
    LONG refs = 1;
};

// An address in an inaccessible page: calling through it, or reading it as
// an interface, faults.
void* PoisonPointer();

// A block of `size` pattern bytes in `format`, with one reference; `hook`
// goes to the block and to its format object.
HostBlock* MakeHostBlock(const tavel::FormatRecord& format, size_t size, BYTE seed,
                         std::function<void(HostCall)> hook = {});

// IAudioFormatInfo with any values, failures on demand and a hook.
class HostFormatInfo : public IAudioFormatInfo {
public:
    virtual ~HostFormatInfo() = default;
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;
    STDMETHOD(GetChannels)(LONG* v) override;
    STDMETHOD(GetSampleRate)(LONG* v) override;
    STDMETHOD(GetBitsPerSample)(LONG* v) override;
    STDMETHOD(GetChannelMask)(LONG* v) override;

    LONG rate = 44100, channels = 2, bits = 16, mask = 0;
    bool answersInfo = true;
    bool queryLies = false;  // a refused QueryInterface still writes a pointer (PoisonPointer)
    HRESULT fail[4] = {S_OK, S_OK, S_OK, S_OK};  // channels, rate, bits, mask
    std::function<void(HostCall)> hook;
    LONG refs = 1;
};

// A converter that keeps no state and says when it is destroyed, so a test
// can see whether the control has been torn down under a call.
class ProbeConverter : public IFormatConverter {
public:
    explicit ProbeConverter(bool* destroyed) : m_destroyed(destroyed) {}
    virtual ~ProbeConverter() { *m_destroyed = true; }
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;
    STDMETHOD(Reset)() override { return S_OK; }
    STDMETHOD(ProcessInput)(LONG, IDataBlock*) override { return S_OK; }
    STDMETHOD(GetOutput)(IUnknown** out) override {
        *out = nullptr;
        return S_OK;
    }
    STDMETHOD(SetOutputFormat)(IAudioFormat*) override { return S_OK; }

private:
    bool* m_destroyed;
    LONG m_refs = 1;
};

}  // namespace tavel_test
