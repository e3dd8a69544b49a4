// Tools for the hostile-input tests of the media object library: guarded
// buffers, a host's data block over them, the amount of work and a watchdog
// (seeds and the generator: support/test_random.h).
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
#include "support/test_random.h"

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

// A multiplier for the amount of work of the randomised tests
// (TAVEL_FUZZ_SCALE, default 1), for longer runs outside the test suite.
inline double FuzzScale() {
    const char* text = std::getenv("TAVEL_FUZZ_SCALE");
    const double scale = text && *text ? std::atof(text) : 1.0;
    return scale > 0 ? scale : 1.0;
}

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
