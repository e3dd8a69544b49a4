// Firing events: who is called, in which order, with which arguments, and what
// a handler may do to the connection point from inside an event.
#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "test_sink.h"

using namespace events_test;

namespace {

template <class Kind>
class FiringTest : public SourceTest<Kind> {
protected:
    using Proxy = CProxy_IRIRevuvu2Events<typename Kind::Type>;
    using FireMethod = HRESULT (Proxy::*)();

    HRESULT Fire(FireMethod method = &Proxy::Fire_OnTimer) { return (static_cast<Proxy*>(this->m_source)->*method)(); }
};
TYPED_TEST_SUITE(FiringTest, SourceKinds, SourceKindNames);

TYPED_TEST(FiringTest, EachEventInvokesItsDispidAsAMethodWithoutArguments) {
    using Proxy = typename TestFixture::Proxy;
    struct Case {
        typename TestFixture::FireMethod method;
        DISPID dispid;
    };
    TestSink &sink = this->Sink(1);
    TestSink resultObject(99, nullptr);
    sink.resultObject = &resultObject;
    this->Connect(sink);
    const LONG connectedRefs = sink.Refs();
    for (const Case& c : {Case{&Proxy::Fire_OnTimer, 1}, Case{&Proxy::Fire_OnRequest, 2},
                          Case{&Proxy::Fire_OnEndData, 3}, Case{&Proxy::Fire_OnStopPlay, 4}}) {
        this->m_log.Clear();
        EXPECT_EQ(this->Fire(c.method), S_OK);
        const auto records = this->m_log.Records();
        ASSERT_EQ(records.size(), 1u) << "dispid " << c.dispid;
        const InvokeRecord& r = records[0];
        EXPECT_EQ(r.dispid, c.dispid);
        EXPECT_TRUE(::IsEqualIID(r.riid, IID_NULL));
        EXPECT_EQ(r.lcid, 0x0400u);
        EXPECT_EQ(r.flags, DISPATCH_METHOD);
        EXPECT_EQ(r.argCount, 0u);
        EXPECT_EQ(r.namedArgCount, 0u);
        EXPECT_TRUE(r.argsNull);
        EXPECT_TRUE(r.resultGiven);
        EXPECT_TRUE(r.resultWasEmpty);
        EXPECT_TRUE(r.excepInfoNull);
        EXPECT_TRUE(r.argErrNull);
        EXPECT_EQ(r.threadId, ::GetCurrentThreadId());
        // The loop's own reference is gone, and the result was cleared.
        EXPECT_EQ(sink.Refs(), connectedRefs);
        EXPECT_EQ(resultObject.Refs(), 1);
    }
}

TYPED_TEST(FiringTest, WithoutSinksNothingIsCalledAndTheResultIsOk) {
    EXPECT_EQ(this->Fire(), S_OK);  // no storage yet
    TestSink &sink = this->Sink(1);
    sink.invokeResult = E_FAIL;
    this->Connect(sink);
    EXPECT_EQ(this->m_point->Unadvise(1), S_OK);
    EXPECT_EQ(this->Fire(), S_OK);  // four empty slots
    EXPECT_EQ(sink.Calls(), 0);
}

TYPED_TEST(FiringTest, AFailingSinkDoesNotStopTheOthers) {
    TestSink &a = this->Sink(1), &b = this->Sink(2), &c = this->Sink(3);
    a.invokeResult = E_FAIL;
    b.invokeResult = DISP_E_MEMBERNOTFOUND;
    c.invokeResult = E_UNEXPECTED;
    for (TestSink* s : {&a, &b, &c}) this->Connect(*s);
    // The result is the last Invoke's.
    EXPECT_EQ(this->Fire(), E_UNEXPECTED);
    EXPECT_EQ(this->Fire(), E_UNEXPECTED);
    c.invokeResult = S_FALSE;
    EXPECT_EQ(this->Fire(), S_FALSE);
    EXPECT_EQ(this->m_log.Ids(), (std::vector<int>{1, 2, 3, 1, 2, 3, 1, 2, 3}));
    for (TestSink* s : {&a, &b, &c}) EXPECT_EQ(s->Refs(), 2);  // still connected, nothing leaked
}

TYPED_TEST(FiringTest, ASinkConnectedTwiceIsCalledOncePerConnection) {
    TestSink &a = this->Sink(1), &b = this->Sink(2);
    EXPECT_EQ(this->Connect(a), 1u);
    EXPECT_EQ(this->Connect(b), 2u);
    EXPECT_EQ(this->Connect(a), 3u);
    this->Fire();
    this->Fire();
    EXPECT_EQ(this->m_log.Ids(), (std::vector<int>{1, 2, 1, 1, 2, 1}));
    EXPECT_EQ(a.Refs(), 3);
    EXPECT_EQ(this->m_point->Unadvise(1), S_OK);
    this->m_log.Clear();
    this->Fire();
    EXPECT_EQ(this->m_log.Ids(), (std::vector<int>{2, 1}));
}

// Unadvise from inside an event: the handler itself, or a sink the loop has
// not reached yet.
TYPED_TEST(FiringTest, UnadviseInsideAnEvent) {
    struct Case {
        DWORD handlerCookie;
        DWORD unadvised;
        std::vector<int> firstFiring, secondFiring;
    };
    for (const Case& c : {Case{2, 2, {1, 2, 3}, {1, 3}},    // its own cookie
                          Case{1, 3, {1, 2}, {1, 2}},       // a later sink: skipped at once
                          Case{3, 1, {1, 2, 3}, {2, 3}}}) {  // an earlier sink: from the next event on
        TestSink sinks[3] = {{1, &this->m_log}, {2, &this->m_log}, {3, &this->m_log}};
        for (TestSink& s : sinks) this->Connect(s);
        HRESULT unadviseResult = E_PENDING;
        LONG handlerRefsInside = 0;
        bool done = false;
        TestSink& handler = sinks[c.handlerCookie - 1];
        handler.onInvoke = [&] {
            if (done) return;
            done = true;
            unadviseResult = this->m_point->Unadvise(c.unadvised);
            handlerRefsInside = handler.Refs();
        };
        this->m_log.Clear();
        EXPECT_EQ(this->Fire(), S_OK);
        EXPECT_EQ(unadviseResult, S_OK);
        EXPECT_EQ(this->m_log.Ids(), c.firstFiring) << "handler " << c.handlerCookie;
        if (c.unadvised == c.handlerCookie) {
            EXPECT_EQ(handlerRefsInside, 2);  // the loop still holds it
        }
        this->m_log.Clear();
        this->Fire();
        EXPECT_EQ(this->m_log.Ids(), c.secondFiring) << "handler " << c.handlerCookie;
        EXPECT_EQ(sinks[c.unadvised - 1].Refs(), 1);
        for (DWORD cookie = 1; cookie <= 3; ++cookie) {
            if (cookie != c.unadvised) {
                EXPECT_EQ(this->m_point->Unadvise(cookie), S_OK);
            }
        }
        for (TestSink& s : sinks) EXPECT_EQ(s.Release(), 0u);
    }
}

// Advise from inside an event: the new sink hears that same event only when
// its slot is ahead of the loop and among the slots counted when the firing
// began; it hears every later event.
TYPED_TEST(FiringTest, AdviseInsideAnEvent) {
    struct Case {
        const char* name;
        int connected;               // sinks 1..n connected before
        std::vector<DWORD> freed;    // cookies unadvised before the firing
        int handler;                 // sink id whose handler connects sink 9
        DWORD expectedCookie;
        std::vector<int> firstFiring, secondFiring;
    };
    const Case cases[] = {
        {"ahead within the count", 4, {2, 4}, 1, 2, {1, 9, 3}, {1, 9, 3}},
        {"behind the loop", 3, {2}, 3, 2, {1, 3}, {1, 9, 3}},
        {"beyond the count", 4, {}, 1, 5, {1, 2, 3, 4}, {1, 2, 3, 4, 9}},
    };
    for (const Case& c : cases) {
        // A fresh source for each case, so each starts without storage.
        typename TestFixture::Source* source = nullptr;
        ASSERT_EQ(TypeParam::Create(&source), S_OK);
        IConnectionPoint* point = nullptr;
        ASSERT_EQ(static_cast<IConnectionPointContainer*>(source)->FindConnectionPoint(DIID__IRIRevuvu2Events, &point),
                  S_OK);
        std::vector<std::unique_ptr<TestSink>> sinks;
        for (int i = 1; i <= c.connected; ++i) {
            sinks.push_back(std::make_unique<TestSink>(i, &this->m_log));
            DWORD cookie = 0;
            ASSERT_EQ(point->Advise(sinks.back().get(), &cookie), S_OK);
        }
        for (DWORD cookie : c.freed) ASSERT_EQ(point->Unadvise(cookie), S_OK);
        TestSink &late = this->Sink(9);
        DWORD lateCookie = 0;
        HRESULT adviseResult = E_PENDING;
        bool done = false;
        TestSink& handler = *sinks[c.handler - 1];
        handler.onInvoke = [&] {
            if (done) return;
            done = true;
            adviseResult = point->Advise(&late, &lateCookie);
        };
        this->m_log.Clear();
        source->Fire_OnEndData();
        EXPECT_EQ(adviseResult, S_OK) << c.name;
        EXPECT_EQ(lateCookie, c.expectedCookie) << c.name;
        EXPECT_EQ(this->m_log.Ids(), c.firstFiring) << c.name;
        this->m_log.Clear();
        source->Fire_OnEndData();
        EXPECT_EQ(this->m_log.Ids(), c.secondFiring) << c.name;
        point->Release();
        EXPECT_EQ(source->Release(), 0u) << c.name;
        EXPECT_EQ(late.Release(), 0u) << c.name;
        for (auto& s : sinks) EXPECT_EQ(s->Release(), 0u) << c.name;
    }
}

struct ListWork {
    IConnectionPoint* point;
    TestSink* sink;
    HRESULT advise = E_PENDING, unadvise = E_PENDING, enumerate = E_PENDING;
};

DWORD WINAPI UseTheList(void* p) {
    auto* w = static_cast<ListWork*>(p);
    DWORD cookie = 0;
    w->advise = w->point->Advise(w->sink, &cookie);
    w->unadvise = w->point->Unadvise(cookie);
    IEnumConnections* e = nullptr;
    w->enumerate = w->point->EnumConnections(&e);
    if (e) e->Release();
    return 0;
}

// While a sink runs, the list is free for every other thread: another thread
// can connect and disconnect without waiting for the handler to return.
TYPED_TEST(FiringTest, TheListIsNotLockedWhileASinkRuns) {
    TestSink &a = this->Sink(1), &other = this->Sink(2);
    this->Connect(a);
    ListWork work{this->m_point, &other};
    DWORD waited = WAIT_FAILED;
    HANDLE thread = nullptr;
    a.onInvoke = [&] {
        thread = ::CreateThread(nullptr, 0, &UseTheList, &work, 0, nullptr);
        if (thread) waited = ::WaitForSingleObject(thread, 5000);
    };
    this->Fire();
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(waited, WAIT_OBJECT_0);  // finished while the handler was still running
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    EXPECT_EQ(work.advise, S_OK);
    EXPECT_EQ(work.unadvise, S_OK);
    EXPECT_EQ(work.enumerate, S_OK);
    EXPECT_EQ(other.Refs(), 1);
}

}  // namespace
