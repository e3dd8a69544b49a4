// Tools for the hostile-input tests of the media object library: guarded
// buffers, a host's data block over them, reproducible seeds and a watchdog.
#pragma once
#include "media_interfaces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "com/comptr.h"
#include "media_test_util.h"

namespace mediatest {

// Bytes that end exactly where an inaccessible page begins, with another
// inaccessible page before them: a read or write one byte outside faults.
// Fresh committed pages read as zero and cost nothing until they are touched.
class GuardedBytes {
public:
    explicit GuardedBytes(size_t bytes) : m_bytes(bytes) {
        SYSTEM_INFO info;
        ::GetSystemInfo(&info);
        const size_t page = info.dwPageSize;
        const size_t dataPages = (bytes + page - 1) / page;
        m_base = static_cast<BYTE*>(::VirtualAlloc(nullptr, (dataPages + 2) * page, MEM_RESERVE, PAGE_NOACCESS));
        if (!m_base) return;
        if (dataPages > 0 && !::VirtualAlloc(m_base + page, dataPages * page, MEM_COMMIT, PAGE_READWRITE)) {
            ::VirtualFree(m_base, 0, MEM_RELEASE);
            m_base = nullptr;
            return;
        }
        m_data = m_base + page + dataPages * page - bytes;
    }
    ~GuardedBytes() {
        if (m_base) ::VirtualFree(m_base, 0, MEM_RELEASE);
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    bool Ok() const { return m_base != nullptr; }
    BYTE* Data() const { return m_data; }
    size_t Size() const { return m_bytes; }

private:
    BYTE* m_base = nullptr;
    BYTE* m_data = nullptr;
    size_t m_bytes = 0;
};

// A host's data block over bytes it does not own, reporting a given format
// object. Lives on the test's stack; the counts show what the library kept.
class RawHostBlock final : public IDataBlock {
public:
    RawHostBlock(IUnknown* format, BYTE* bytes, LONG sizeBytes) : m_format(format), m_bytes(bytes), m_size(sizeBytes) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDataBlock)) {
            *ppv = static_cast<IDataBlock*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(++m_refs); }
    STDMETHOD_(ULONG, Release)() override { return static_cast<ULONG>(--m_refs); }
    STDMETHOD(GetBuffer)(BYTE** buffer) override {
        *buffer = m_bytes;
        return S_OK;
    }
    STDMETHOD(GetSize)(LONG* bytes) override {
        *bytes = m_size;
        return S_OK;
    }
    STDMETHOD(GetFormat)(IUnknown** format) override {
        *format = m_format.Get();
        if (*format) (*format)->AddRef();
        return S_OK;
    }
    LONG Refs() const { return m_refs; }

private:
    tavel::ComPtr<IUnknown> m_format;
    BYTE* m_bytes;
    LONG m_size;
    std::atomic<LONG> m_refs{1};
};

// A host's format object that gives out any record, malformed ones included.
class RecordFormat final : public IAudioFormat {
public:
    explicit RecordFormat(const Record& record) : m_record(record) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IAudioFormat)) {
            *ppv = static_cast<IAudioFormat*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(++m_refs); }
    STDMETHOD_(ULONG, Release)() override { return static_cast<ULONG>(--m_refs); }
    STDMETHOD(GetObject)(IUnknown** object) override {
        return QueryInterface(IID_IUnknown, reinterpret_cast<void**>(object));
    }
    STDMETHOD(GetWaveFormat)(BYTE* record, LONG) override {
        std::memcpy(record, m_record.bytes, sizeof m_record.bytes);
        return S_OK;
    }
    STDMETHOD(SetWaveFormat)(BYTE*) override { return E_NOTIMPL; }
    STDMETHOD(GetChannels)(LONG*) override { return E_NOTIMPL; }
    STDMETHOD(GetSampleRate)(LONG*) override { return E_NOTIMPL; }
    STDMETHOD(GetBitsPerSample)(LONG*) override { return E_NOTIMPL; }
    STDMETHOD(GetChannelMask)(LONG* mask) override {
        *mask = 0;
        return S_OK;
    }
    STDMETHOD(SetChannelMask)(LONG) override { return E_NOTIMPL; }
    LONG Refs() const { return m_refs; }

private:
    Record m_record;
    std::atomic<LONG> m_refs{1};
};

// The seed of a randomised test: the variable's value when set, else one from
// the clock. Printed either way, so a failing run can be repeated.
inline uint64_t FuzzSeed(const char* variable) {
    uint64_t seed = 0;
    const char* text = std::getenv(variable);
    if (text && *text) {
        seed = std::strtoull(text, nullptr, 0);
    } else {
        seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               (static_cast<uint64_t>(::GetCurrentProcessId()) << 32);
    }
    std::printf("seed %llu (set %s=%llu to repeat)\n", static_cast<unsigned long long>(seed), variable,
                static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    return seed;
}

// A multiplier for the amount of work of the randomised tests
// (TAVEL_FUZZ_SCALE, default 1), for longer runs outside the test suite.
inline double FuzzScale() {
    const char* text = std::getenv("TAVEL_FUZZ_SCALE");
    const double scale = text && *text ? std::atof(text) : 1.0;
    return scale > 0 ? scale : 1.0;
}

// splitmix64: small, fast and the same on every platform.
class Random {
public:
    explicit Random(uint64_t seed) : m_state(seed) {}
    uint64_t Next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0..n-1 (n > 0).
    uint64_t Below(uint64_t n) { return Next() % n; }
    // lo..hi inclusive.
    int64_t Between(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(Below(static_cast<uint64_t>(hi - lo) + 1)); }
    bool Chance(int percent) { return Below(100) < static_cast<uint64_t>(percent); }
    void Fill(BYTE* p, size_t n) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const uint64_t v = Next();
            std::memcpy(p + i, &v, 8);
        }
        if (i < n) {
            const uint64_t v = Next();
            std::memcpy(p + i, &v, n - i);
        }
    }

private:
    uint64_t m_state;
};

// Ends the process with a message when the work it watches stops making
// progress: a hang becomes a failure that names the case, instead of a
// test that never ends. Call Progress() after each case.
class Watchdog {
public:
    Watchdog(const char* what, std::chrono::milliseconds limit) : m_what(what), m_limit(limit) {
        m_thread = std::thread([this] { Run(); });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Marks the start of case `index`, described by `description`.
    void Progress(uint64_t index, const std::string& description) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_index = index;
        m_description = description;
        m_last = std::chrono::steady_clock::now();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_last = std::chrono::steady_clock::now();
        while (!m_done) {
            m_wake.wait_for(lock, std::chrono::milliseconds(100));
            if (!m_done && std::chrono::steady_clock::now() - m_last > m_limit) {
                std::fprintf(stderr, "%s: case %llu (%s) made no progress for %lld ms: hang\n", m_what,
                             static_cast<unsigned long long>(m_index), m_description.c_str(),
                             static_cast<long long>(m_limit.count()));
                std::fflush(stderr);
                ::TerminateProcess(::GetCurrentProcess(), 3);
            }
        }
    }

    const char* m_what;
    std::chrono::milliseconds m_limit;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    uint64_t m_index = 0;
    std::string m_description;
    std::chrono::steady_clock::time_point m_last;
    std::thread m_thread;
};

}  // namespace mediatest
