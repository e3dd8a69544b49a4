// RAII for Win32 handles and critical sections: one template for every handle
// kind, with the closer and the invalid value as traits.
#pragma once
#include <windows.h>
#include <atomic>
#include <utility>

namespace tavel {

template <class Traits>
class UniqueAny {
public:
    using Type = typename Traits::Type;
    UniqueAny() noexcept = default;
    explicit UniqueAny(Type value) noexcept : m_value(value) {}
    UniqueAny(const UniqueAny&) = delete;
    UniqueAny& operator=(const UniqueAny&) = delete;
    UniqueAny(UniqueAny&& other) noexcept : m_value(other.release()) {}
    UniqueAny& operator=(UniqueAny&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueAny() { reset(); }

    Type get() const noexcept { return m_value; }
    explicit operator bool() const noexcept { return m_value != Traits::Invalid(); }
    Type release() noexcept {
        Type v = m_value;
        m_value = Traits::Invalid();
        return v;
    }
    void reset(Type value = Traits::Invalid()) noexcept {
        if (m_value != Traits::Invalid()) Traits::Close(m_value);
        m_value = value;
    }
    Type* put() noexcept {
        reset();
        return &m_value;
    }

private:
    Type m_value = Traits::Invalid();
};

struct HandleTraits {
    using Type = HANDLE;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { ::CloseHandle(h); }
};
// Handles whose failure value is INVALID_HANDLE_VALUE (CreateFile, snapshots).
struct FileHandleTraits {
    using Type = HANDLE;
    static Type Invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void Close(Type h) noexcept { ::CloseHandle(h); }
};
struct RegKeyTraits {
    using Type = HKEY;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type h) noexcept { ::RegCloseKey(h); }
};

// Memory from the process heap (HeapAlloc).
struct HeapTraits {
    using Type = void*;
    static Type Invalid() noexcept { return nullptr; }
    static void Close(Type p) noexcept { ::HeapFree(::GetProcessHeap(), 0, p); }
};

using UniqueHandle = UniqueAny<HandleTraits>;
using UniqueFileHandle = UniqueAny<FileHandleTraits>;
using UniqueRegKey = UniqueAny<RegKeyTraits>;
using UniqueHeap = UniqueAny<HeapTraits>;

// A re-entrant critical section with explicit lifetime: the control initialises
// and deletes its locks at fixed points of construction and destruction.
// It knows which thread holds it, and a holder may leave work to be done
// right after its outermost Leave (the control's destruction, when its last
// reference goes while one of its own methods is still running).
class CriticalSection {
public:
    CriticalSection() noexcept { ::InitializeCriticalSection(&m_cs); }
    ~CriticalSection() { ::DeleteCriticalSection(&m_cs); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void Enter() noexcept {
        ::EnterCriticalSection(&m_cs);
        if (m_depth++ == 0) m_owner.store(::GetCurrentThreadId(), std::memory_order_relaxed);
    }
    void Leave() noexcept {
        AfterLeave run{};
        if (--m_depth == 0) {
            m_owner.store(0, std::memory_order_relaxed);
            run = m_afterLeave;
            m_afterLeave = AfterLeave{};
        }
        ::LeaveCriticalSection(&m_cs);
        // May destroy the object this lock belongs to: nothing of *this is
        // touched from here on.
        if (run.func) run.func(run.context);
    }
    // Only the holder can see its own id here; any other thread sees 0 or
    // another thread's id.
    bool HeldByCurrentThread() const noexcept {
        return m_owner.load(std::memory_order_relaxed) == ::GetCurrentThreadId();
    }
    // For the holder only: whether its next Leave is the outermost one.
    bool HeldOnce() const noexcept { return m_depth == 1; }
    // For the holder only: runs func(context) once, right after its outermost
    // Leave, outside the lock.
    void RunAfterLeave(void (*func)(void*), void* context) noexcept { m_afterLeave = AfterLeave{func, context}; }

private:
    struct AfterLeave {
        void (*func)(void*) = nullptr;
        void* context = nullptr;
    };
    CRITICAL_SECTION m_cs;
    std::atomic<DWORD> m_owner{0};
    LONG m_depth = 0;          // the holder's entries; read and written only by the holder
    AfterLeave m_afterLeave;   // likewise
};

// Scope guard for a CriticalSection; Unlock() lets a path leave early
// (a caller that must call out without the lock held).
class ScopedLock {
public:
    explicit ScopedLock(CriticalSection& cs) noexcept : m_cs(&cs) { m_cs->Enter(); }
    ~ScopedLock() { Unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;
    void Unlock() noexcept {
        if (m_cs) {
            m_cs->Leave();
            m_cs = nullptr;
        }
    }

private:
    CriticalSection* m_cs;
};

}  // namespace tavel
