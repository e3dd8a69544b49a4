// Event sinks for the connection-point tests, and the event sources they
// connect to: a small source class with the control's container and point,
// and the control itself.
#pragma once
#include <windows.h>
#include <ocidl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "com/connpt.h"
#include "com/object.h"
#include "control/player.h"
#include "events/proxy.h"
#include "support/control_fixture.h"

namespace events_test {

// One Invoke as the sink saw it.
struct InvokeRecord {
    int sinkId;
    DISPID dispid;
    IID riid;
    LCID lcid;
    WORD flags;
    UINT argCount;
    UINT namedArgCount;
    bool argsNull;          // rgvarg and rgdispidNamedArgs both null
    bool resultGiven;       // pVarResult not null
    bool resultWasEmpty;    // *pVarResult was VT_EMPTY on entry
    bool excepInfoNull;
    bool argErrNull;
    DWORD threadId;
};

// Every Invoke of every sink, in the order they were made.
class CallLog {
public:
    void Add(const InvokeRecord& r) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(r);
    }
    std::vector<InvokeRecord> Records() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    // Sink ids in call order.
    std::vector<int> Ids() {
        std::vector<int> ids;
        for (const auto& r : Records()) ids.push_back(r.sinkId);
        return ids;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<InvokeRecord> m_records;
};

// What a sink answers to in QueryInterface.
enum class SinkKind {
    Events,        // IUnknown, IDispatch and _IRIRevuvu2Events
    DispatchOnly,  // IUnknown and IDispatch
    QueryFails,    // every query but IUnknown fails with the sink's queryFailure
};

// A sink that lives on the stack or in a test fixture: its count is watched,
// never acted on, so a test can check it returns to where it was.
class TestSink final : public _IRIRevuvu2Events {
public:
    TestSink(int id, CallLog* log, SinkKind kind = SinkKind::Events) : m_id(id), m_log(log), m_kind(kind) {}
    TestSink(const TestSink&) = delete;
    TestSink& operator=(const TestSink&) = delete;

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) noexcept override;
    STDMETHOD_(ULONG, AddRef)() noexcept override { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }
    STDMETHOD_(ULONG, Release)() noexcept override { return static_cast<ULONG>(::InterlockedDecrement(&m_refs)); }
    STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) noexcept override { return E_NOTIMPL; }
    STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) noexcept override { return E_NOTIMPL; }
    STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) noexcept override { return E_NOTIMPL; }
    STDMETHOD(Invoke)(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excepInfo, UINT* argErr) noexcept override;

    LONG Refs() const { return m_refs; }
    int Calls() const { return m_calls.load(); }
    int Id() const { return m_id; }

    // What Invoke returns, and what it does first (for example call back into
    // the connection point).
    HRESULT invokeResult = S_OK;
    std::function<void()> onInvoke;
    HRESULT queryFailure = E_FAIL;
    // When set, Invoke hands back this object (with a reference added) in the
    // result VARIANT, so a test sees whether the caller clears the result.
    IUnknown* resultObject = nullptr;

private:
    LONG m_refs = 1;  // the creator's reference
    std::atomic<int> m_calls{0};
    int m_id;
    CallLog* m_log;
    SinkKind m_kind;
};

// The smallest object with the control's container and connection point.
class CEventSource : public tavel::CComObjectRootEx<tavel::CComMultiThreadModel>,
                     public tavel::IConnectionPointContainerImpl<CEventSource>,
                     public CProxy_IRIRevuvu2Events<CEventSource> {
public:
    using Interfaces = tavel::InterfaceList<tavel::Iface<IConnectionPointContainer>>;
    using ConnectionPoints = tavel::ConnectionPointList<CProxy_IRIRevuvu2Events<CEventSource>>;

    CEventSource() { ++s_live; }
    virtual ~CEventSource() { --s_live; }

    static std::atomic<int> s_live;
};

// How a typed test makes each kind of source.
struct TestSourceKind {
    using Type = CEventSource;
    static HRESULT Create(tavel::CComObject<Type>** out) { return tavel::CreateComObject<Type>(out); }
};
struct ControlKind {
    using Type = CRIRevuvu2;
    static HRESULT Create(tavel::CComObject<Type>** out) {
        tavel_test::ScopedDeviceList devices(tavel_test::TwoDevices());
        return tavel_test::CreateControl(out);
    }
};

// A source of either kind with its connection point, released at the end of
// each test; sinks declared in the fixture outlive it.
template <class Kind>
class SourceTest : public ::testing::Test {
protected:
    using Source = tavel::CComObject<typename Kind::Type>;

    void SetUp() override {
        ASSERT_EQ(Kind::Create(&m_source), S_OK);
        ASSERT_EQ(Container()->FindConnectionPoint(DIID__IRIRevuvu2Events, &m_point), S_OK);
        ASSERT_NE(m_point, nullptr);
    }
    void TearDown() override {
        if (m_point) m_point->Release();
        m_point = nullptr;
        if (m_source) {
            EXPECT_EQ(m_source->Release(), 0u);
        }
        m_source = nullptr;
    }

    IConnectionPointContainer* Container() { return m_source; }

    // Connects `sink` and returns its cookie (0 on failure, with the test failed).
    DWORD Connect(TestSink& sink) {
        DWORD cookie = 0xdeadbeef;
        const HRESULT hr = m_point->Advise(&sink, &cookie);
        EXPECT_EQ(hr, S_OK);
        return SUCCEEDED(hr) ? cookie : 0;
    }
    LONG Capacity() { return m_source->SinkCapacity(); }

    // A sink that outlives the source, so one still connected when a test
    // ends is released by the source's destruction, not left dangling.
    TestSink& Sink(int id, SinkKind kind = SinkKind::Events) {
        m_sinks.push_back(std::make_unique<TestSink>(id, &m_log, kind));
        return *m_sinks.back();
    }

    CallLog m_log;
    std::vector<std::unique_ptr<TestSink>> m_sinks;  // destroyed after TearDown
    Source* m_source = nullptr;
    IConnectionPoint* m_point = nullptr;
};

using SourceKinds = ::testing::Types<TestSourceKind, ControlKind>;

class SourceKindNames {
public:
    template <class Kind>
    static std::string GetName(int) {
        return std::is_same_v<Kind, ControlKind> ? "Control" : "TestSource";
    }
};

// Makes the connection-point storage allocator fail while it lives.
class ScopedFailingAllocator {
public:
    ScopedFailingAllocator() { tavel::SetConnectionStorageAllocator(&Fail); }
    ~ScopedFailingAllocator() { tavel::SetConnectionStorageAllocator(nullptr); }
    ScopedFailingAllocator(const ScopedFailingAllocator&) = delete;
    ScopedFailingAllocator& operator=(const ScopedFailingAllocator&) = delete;

private:
    static void* Fail(SIZE_T) noexcept { return nullptr; }
};

}  // namespace events_test
