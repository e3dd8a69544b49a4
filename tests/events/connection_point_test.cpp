// The container, the connection point's identity, cookies and the two
// enumerators, on the small event source and on the control.
#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "com/module.h"
#include "test_sink.h"

using namespace events_test;

namespace {

// A non-null marker that is compared but not dereferenced. It shows whether a call cleared its out
// pointer on failure, or left an array element alone that it had no right to write.
IConnectionPoint* const kJunkPoint = reinterpret_cast<IConnectionPoint*>(0xdeadbeef);

// Runs each test below once per source kind. Members are reached through this-> because the base
// class depends on the template parameter.
template <class Kind>
class ContainerTest : public SourceTest<Kind> {};
TYPED_TEST_SUITE(ContainerTest, SourceKinds, SourceKindNames);

TYPED_TEST(ContainerTest, FindConnectionPointAnswersOnlyTheEventInterface) {
    // A null out pointer is refused even when the interface asked for is the right one.
    EXPECT_EQ(this->Container()->FindConnectionPoint(DIID__IRIRevuvu2Events, nullptr), E_POINTER);
    for (const IID* iid : {&IID_IDispatch, &IID_IUnknown, &IID_IRIRevuvu2, &IID_IConnectionPoint,
                           &IID_IConnectionPointContainer, &GUID_NULL}) {
        IConnectionPoint* point = kJunkPoint;
        EXPECT_EQ(this->Container()->FindConnectionPoint(*iid, &point), CONNECT_E_NOCONNECTION);
        EXPECT_EQ(point, nullptr);
    }
    // Every find gives the same point, with a reference added.
    IConnectionPoint* again = kJunkPoint;
    ASSERT_EQ(this->Container()->FindConnectionPoint(DIID__IRIRevuvu2Events, &again), S_OK);
    EXPECT_EQ(again, this->m_point);
    // AddRef returns the new count, so subtracting one gives the count before it. With 3
    // references held, AddRef returns 4 and withBoth is 3; the two releases leave 2, and the next
    // AddRef returns 3 again.
    const ULONG withBoth = again->AddRef() - 1;
    again->Release();
    again->Release();
    EXPECT_EQ(this->m_point->AddRef(), withBoth);  // the find's reference is gone again
    this->m_point->Release();
}

TYPED_TEST(ContainerTest, EnumConnectionPointsListsThePointOnce) {
    EXPECT_EQ(this->Container()->EnumConnectionPoints(nullptr), E_POINTER);
    IEnumConnectionPoints* points = reinterpret_cast<IEnumConnectionPoints*>(0xdeadbeef);
    ASSERT_EQ(this->Container()->EnumConnectionPoints(&points), S_OK);
    ASSERT_NE(points, nullptr);

    IConnectionPoint* got[2] = {kJunkPoint, kJunkPoint};
    ULONG fetched = 0xdeadbeef;
    // Asking for more than is left returns S_FALSE but still delivers the one element, so fetched,
    // not the result code, tells how many must be released.
    EXPECT_EQ(points->Next(2, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(got[0], this->m_point);
    EXPECT_EQ(got[1], kJunkPoint);  // nothing written past what was fetched
    got[0]->Release();

    fetched = 0xdeadbeef;
    // At the end the enumerator reports zero elements and sets fetched, instead of leaving the old
    // value there.
    EXPECT_EQ(points->Next(1, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(points->Reset(), S_OK);
    EXPECT_EQ(points->Skip(1), S_OK);
    // The first Skip used up the only element, so this one falls short.
    EXPECT_EQ(points->Skip(1), S_FALSE);
    EXPECT_EQ(points->Reset(), S_OK);
    // The count pointer may be null only when a single element is asked for; with two, the caller
    // could not tell how many arrived.
    EXPECT_EQ(points->Next(2, got, nullptr), E_POINTER);
    EXPECT_EQ(points->Next(1, nullptr, &fetched), E_POINTER);
    // Delivers the first element, which shows that the two refused calls above did not move the
    // position.
    EXPECT_EQ(points->Next(1, got, nullptr), S_OK);
    EXPECT_EQ(got[0], this->m_point);
    got[0]->Release();

    // Its identity is its own; it answers its interface and IUnknown only.
    IUnknown* unk = nullptr;
    EXPECT_EQ(points->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    // COM identity: the pointer answered for IUnknown must be the same for each query on one
    // object.
    EXPECT_EQ(unk, static_cast<IUnknown*>(points));
    unk->Release();
    void* other = reinterpret_cast<void*>(0xdeadbeef);
    EXPECT_EQ(points->QueryInterface(IID_IEnumConnections, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(points->QueryInterface(IID_IEnumConnectionPoints, nullptr), E_POINTER);
    // Zero here means that none of the queries above left a reference on the enumerator.
    EXPECT_EQ(points->Release(), 0u);
}

TYPED_TEST(ContainerTest, EnumConnectionPointsCloneSharesElementsAndPosition) {
    IEnumConnectionPoints* points = nullptr;
    ASSERT_EQ(this->Container()->EnumConnectionPoints(&points), S_OK);
    EXPECT_EQ(points->Clone(nullptr), E_POINTER);
    // Taken before the Skip, so this clone stays at the first element while the source moves on.
    // The second clone copies the later position.
    IEnumConnectionPoints* atStart = reinterpret_cast<IEnumConnectionPoints*>(0xdeadbeef);
    ASSERT_EQ(points->Clone(&atStart), S_OK);
    ASSERT_EQ(points->Skip(1), S_OK);
    IEnumConnectionPoints* atEnd = nullptr;
    ASSERT_EQ(points->Clone(&atEnd), S_OK);
    EXPECT_EQ(points->Release(), 0u);  // the clones keep the elements

    IConnectionPoint* got = kJunkPoint;
    ULONG fetched = 0xdeadbeef;
    // Reads the clone at the end first, to show that it has no influence on the position of the
    // other.
    EXPECT_EQ(atEnd->Next(1, &got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(atStart->Next(1, &got, &fetched), S_OK);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(got, this->m_point);
    got->Release();
    EXPECT_EQ(atEnd->Release(), 0u);
    EXPECT_EQ(atStart->Release(), 0u);
}

TYPED_TEST(ContainerTest, ConnectionPointQueryInterfaceAnswersOnlyItself) {
    IConnectionPoint* point = this->m_point;
    EXPECT_EQ(point->QueryInterface(IID_IConnectionPoint, nullptr), E_POINTER);
    for (const IID* iid : {&IID_IUnknown, &IID_IConnectionPoint}) {
        void* got = reinterpret_cast<void*>(0xdeadbeef);
        ASSERT_EQ(point->QueryInterface(*iid, &got), S_OK);
        EXPECT_EQ(got, static_cast<void*>(point));
        // A successful query adds a reference, which must be given back through the pointer it
        // returned.
        static_cast<IUnknown*>(got)->Release();
    }
    // The event interface is in this list because the point accepts sinks that implement it and
    // does not implement it itself.
    for (const IID* iid : {&IID_IConnectionPointContainer, &IID_IDispatch, &IID_IRIRevuvu2, &IID_IEnumConnections,
                           &DIID__IRIRevuvu2Events, &IID_ISupportErrorInfo}) {
        void* got = reinterpret_cast<void*>(0xdeadbeef);
        EXPECT_EQ(point->QueryInterface(*iid, &got), E_NOINTERFACE);
        EXPECT_EQ(got, nullptr);
    }
    // The point's IUnknown is not the object's.
    IUnknown* objectUnknown = nullptr;
    ASSERT_EQ(this->Container()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&objectUnknown)), S_OK);
    IUnknown* pointUnknown = nullptr;
    ASSERT_EQ(point->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pointUnknown)), S_OK);
    // Different identities although both share one reference count, so a client must not take the
    // point for the object.
    EXPECT_NE(objectUnknown, pointUnknown);
    pointUnknown->Release();
    objectUnknown->Release();
    // And the object does not hand the point out.
    void* got = reinterpret_cast<void*>(0xdeadbeef);
    EXPECT_EQ(this->Container()->QueryInterface(IID_IConnectionPoint, &got), E_NOINTERFACE);
    EXPECT_EQ(got, nullptr);
}

TYPED_TEST(ContainerTest, ConnectionInterfaceAndContainer) {
    EXPECT_EQ(this->m_point->GetConnectionInterface(nullptr), E_POINTER);
    // Starts as another valid IID, so an untouched out parameter would fail the comparison.
    IID iid = IID_IUnknown;
    EXPECT_EQ(this->m_point->GetConnectionInterface(&iid), S_OK);
    EXPECT_TRUE(::IsEqualIID(iid, DIID__IRIRevuvu2Events));

    EXPECT_EQ(this->m_point->GetConnectionPointContainer(nullptr), E_POINTER);
    IConnectionPointContainer* container = reinterpret_cast<IConnectionPointContainer*>(0xdeadbeef);
    EXPECT_EQ(this->m_point->GetConnectionPointContainer(&container), S_OK);
    EXPECT_EQ(container, this->Container());
    // The container comes back with a reference added. The check is needed because a failed EXPECT
    // does not end the test.
    if (container) container->Release();
}

// The point's AddRef and Release are the object's: holding only the point
// keeps the object alive, and its last release destroys the object.
TYPED_TEST(ContainerTest, HoldingThePointKeepsTheObjectAlive) {
    // AddRef serves to read the count. With the source and the point held this gives 3, the
    // point's AddRef then gives 4 and its Release 3 again.
    const ULONG objectCount = this->m_source->AddRef();
    EXPECT_EQ(this->m_point->AddRef(), objectCount + 1);  // one count for both
    EXPECT_EQ(this->m_point->Release(), objectCount);
    this->m_source->Release();

    TestSink &sink = this->Sink(1);
    this->Connect(sink);
    IConnectionPoint* point = this->m_point;
    // The test takes over the fixture's reference, so the member is cleared to keep it from being
    // released a second time.
    this->m_point = nullptr;
    EXPECT_EQ(this->m_source->Release(), 1u);  // only the point holds it
    this->m_source = nullptr;
    // s_live counts only the small event source. With the control it stays at 0, which is why the
    // check for 0 further down needs no such condition.
    if (std::is_same_v<TypeParam, TestSourceKind>) {
        EXPECT_EQ(CEventSource::s_live.load(), 1);
    }
    EXPECT_EQ(sink.Refs(), 2);  // still connected
    // Destroys the object through the point alone, which in turn gives up the sink it still had
    // connected.
    EXPECT_EQ(point->Release(), 0u);
    EXPECT_EQ(CEventSource::s_live.load(), 0);
    EXPECT_EQ(sink.Refs(), 1);  // the destroyed object released its sink
    EXPECT_EQ(sink.Release(), 0u);
}

TYPED_TEST(ContainerTest, PointEnumeratorHoldsTheObjectAndThePoint) {
    IEnumConnectionPoints* points = nullptr;
    // The AddRef and Release pair leaves the count unchanged and yields the number of references
    // held now.
    const ULONG before = this->m_source->AddRef() - 1;
    this->m_source->Release();
    ASSERT_EQ(this->Container()->EnumConnectionPoints(&points), S_OK);
    // One reference for the element, one for the object.
    EXPECT_EQ(this->m_source->AddRef(), before + 3);
    this->m_source->Release();

    this->m_point->Release();
    this->m_point = nullptr;
    // With before at 2 the enumerator raises the count to 4; releasing the point and then the
    // source brings it down to 2, and the enumerator's end to 0.
    EXPECT_EQ(this->m_source->Release(), before);  // the enumerator's two references remain
    this->m_source = nullptr;
    EXPECT_EQ(points->Release(), 0u);
    EXPECT_EQ(CEventSource::s_live.load(), 0);
}

TYPED_TEST(ContainerTest, CookiesAreSlotNumbersAndTheListDoubles) {
    // No slots are allocated until the first Advise.
    EXPECT_EQ(this->Capacity(), 0);
    std::vector<std::unique_ptr<TestSink>> sinks;
    for (int i = 1; i <= 9; ++i) sinks.push_back(std::make_unique<TestSink>(i, &this->m_log));
    // Capacity after each connection. The fifth finds 4 slots full and doubles them to 8, the
    // ninth doubles 8 to 16.
    const LONG capacityAfter[] = {4, 4, 4, 4, 8, 8, 8, 8, 16};
    for (int i = 0; i < 9; ++i) {
        // A cookie is the slot index plus one, which keeps 0 free to mean no connection.
        EXPECT_EQ(this->Connect(*sinks[i]), static_cast<DWORD>(i + 1));
        EXPECT_EQ(this->Capacity(), capacityAfter[i]) << "after connection " << i + 1;
        EXPECT_EQ(sinks[i]->Refs(), 2);  // the list owns one reference
    }
    for (DWORD cookie = 1; cookie <= 9; ++cookie) EXPECT_EQ(this->m_point->Unadvise(cookie), S_OK);
    EXPECT_EQ(this->Capacity(), 16);  // never shrinks
    for (auto& s : sinks) EXPECT_EQ(s->Refs(), 1);
    // Emptied slots are taken again from the lowest.
    EXPECT_EQ(this->Connect(*sinks[8]), 1u);
    // Slot 1 was filled just before, so the lowest free one is now slot 2, although all the slots
    // up to 16 are empty.
    EXPECT_EQ(this->Connect(*sinks[7]), 2u);
    EXPECT_EQ(this->m_point->Unadvise(1), S_OK);
    EXPECT_EQ(this->m_point->Unadvise(2), S_OK);
}

TYPED_TEST(ContainerTest, FreedSlotIsReusedAndCalledInItsPlace) {
    TestSink &a = this->Sink(1), &b = this->Sink(2), &c = this->Sink(3), &d = this->Sink(4), &e = this->Sink(5);
    for (TestSink* s : {&a, &b, &c, &d}) this->Connect(*s);
    EXPECT_EQ(this->m_point->Unadvise(2), S_OK);
    EXPECT_EQ(b.Refs(), 1);
    // Sink 5 takes the slot that sink 2 left, so the list does not have to grow for a fifth sink.
    EXPECT_EQ(this->Connect(e), 2u);
    EXPECT_EQ(this->Capacity(), 4);
    this->m_source->Fire_OnTimer();
    // Events go out in slot order, not in the order of connecting: the newest sink is called
    // second.
    EXPECT_EQ(this->m_log.Ids(), (std::vector<int>{1, 5, 3, 4}));
    EXPECT_EQ(b.Calls(), 0);
}

TYPED_TEST(ContainerTest, UnadviseRejectsCookiesThatNameNoConnection) {
    EXPECT_EQ(this->m_point->Unadvise(1), CONNECT_E_NOCONNECTION);  // no storage yet
    TestSink &a = this->Sink(1), &b = this->Sink(2);
    this->Connect(a);
    this->Connect(b);
    EXPECT_EQ(this->m_point->Unadvise(2), S_OK);
    // With two slots used the capacity is 4, so 3 is inside the storage but empty and 5 is outside
    // it. The values 0 and 0xffffffff try the ends, where subtracting one or converting to a
    // signed number wraps.
    for (DWORD cookie : {0u, 2u /* repeated */, 3u /* never used */, 5u /* beyond capacity */, 0xffffffffu}) {
        EXPECT_EQ(this->m_point->Unadvise(cookie), CONNECT_E_NOCONNECTION) << "cookie " << cookie;
    }
    EXPECT_EQ(a.Refs(), 2);  // none of that touched the real connection
    EXPECT_EQ(this->m_point->Unadvise(1), S_OK);
    EXPECT_EQ(this->m_point->Unadvise(1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(a.Refs(), 1);
}

TYPED_TEST(ContainerTest, AdviseRejectsSinksWithoutTheEventInterface) {
    DWORD cookie = 0xdeadbeef;
    // Even when the sink is refused the cookie is cleared, so a caller that ignores the result is
    // not left with a stale number.
    EXPECT_EQ(this->m_point->Advise(nullptr, &cookie), E_POINTER);
    EXPECT_EQ(cookie, 0u);
    TestSink &good = this->Sink(1);
    EXPECT_EQ(this->m_point->Advise(&good, nullptr), E_POINTER);
    // Without a place for the cookie nobody could disconnect the sink, so no reference may be
    // kept.
    EXPECT_EQ(good.Refs(), 1);

    // One refused sink: how it behaves, the failure set for its query, and what Advise must return
    // for it.
    struct Case {
        SinkKind kind;
        HRESULT queryFailure;
        HRESULT expected;
    };
    // Only E_NOINTERFACE is translated, into CONNECT_E_CANNOTCONNECT. Other failures of the sink's
    // query, here E_FAIL and E_UNEXPECTED, reach the caller unchanged.
    for (const Case& c : {Case{SinkKind::DispatchOnly, S_OK, CONNECT_E_CANNOTCONNECT},
                          Case{SinkKind::QueryFails, E_FAIL, E_FAIL},
                          Case{SinkKind::QueryFails, E_UNEXPECTED, E_UNEXPECTED},
                          Case{SinkKind::QueryFails, E_NOINTERFACE, CONNECT_E_CANNOTCONNECT}}) {
        // Lives on the stack for one pass, so a reference kept by Advise would outlast it; the
        // count is checked for that below.
        TestSink sink(2, &this->m_log, c.kind);
        sink.queryFailure = c.queryFailure;
        cookie = 0xdeadbeef;
        EXPECT_EQ(this->m_point->Advise(&sink, &cookie), c.expected);
        EXPECT_EQ(cookie, 0u);
        EXPECT_EQ(sink.Refs(), 1);
    }
    // Nothing was stored: the first real connection still gets cookie 1.
    EXPECT_EQ(this->Connect(good), 1u);
    EXPECT_EQ(this->m_point->Unadvise(1), S_OK);
}

TYPED_TEST(ContainerTest, AdviseLimitWhenTheListCannotGrow) {
    TestSink* sinks[5];
    for (int i = 0; i < 5; ++i) sinks[i] = &this->Sink(i + 1);
    DWORD cookie = 0xdeadbeef;
    {
        // Allocations fail until the end of this block. The connections made after it need working
        // storage again.
        ScopedFailingAllocator failing;
        EXPECT_EQ(this->m_point->Advise(sinks[0], &cookie), CONNECT_E_ADVISELIMIT);  // the first 4 slots
    }
    EXPECT_EQ(cookie, 0u);
    // The sink was asked for its interface or not, but after the failure only its own reference
    // may be left.
    EXPECT_EQ(sinks[0]->Refs(), 1);
    EXPECT_EQ(this->Capacity(), 0);
    for (int i = 0; i < 4; ++i) this->Connect(*sinks[i]);
    {
        ScopedFailingAllocator failing;
        cookie = 0xdeadbeef;
        // All 4 slots are taken, so a fifth sink needs the larger list, and the failed growth must
        // leave the existing one as it was.
        EXPECT_EQ(this->m_point->Advise(sinks[4], &cookie), CONNECT_E_ADVISELIMIT);  // the doubling
        EXPECT_EQ(cookie, 0u);
        // A free slot needs no storage.
        EXPECT_EQ(this->m_point->Unadvise(3), S_OK);
        // Works while allocation still fails, because cookie 3 has just been freed and its slot is
        // reused.
        EXPECT_EQ(this->Connect(*sinks[4]), 3u);
    }
    EXPECT_EQ(this->Capacity(), 4);
    this->m_source->Fire_OnRequest();
    // The four slots survived the failed doubling, with sink 5 standing where sink 3 was.
    EXPECT_EQ(this->m_log.Ids(), (std::vector<int>{1, 2, 5, 4}));
    EXPECT_EQ(sinks[2]->Refs(), 1);
}

TYPED_TEST(ContainerTest, EnumConnectionsIsASnapshotInSlotOrder) {
    EXPECT_EQ(this->m_point->EnumConnections(nullptr), E_POINTER);
    TestSink &a = this->Sink(1), &b = this->Sink(2), &c = this->Sink(3), &d = this->Sink(4);
    for (TestSink* s : {&a, &b, &c, &d}) this->Connect(*s);
    // Leaves a gap in slot 2, which the snapshot must pass over without renumbering the others.
    EXPECT_EQ(this->m_point->Unadvise(2), S_OK);

    IEnumConnections* connections = reinterpret_cast<IEnumConnections*>(0xdeadbeef);
    ASSERT_EQ(this->m_point->EnumConnections(&connections), S_OK);
    ASSERT_NE(connections, nullptr);
    // The three references are the sink's own, the list's and the snapshot's.
    for (TestSink* s : {&a, &c, &d}) EXPECT_EQ(s->Refs(), 3);  // list + snapshot
    EXPECT_EQ(b.Refs(), 1);

    // Later changes do not reach it.
    for (DWORD cookie : {1u, 3u, 4u}) EXPECT_EQ(this->m_point->Unadvise(cookie), S_OK);
    // Takes the freed slot 1. An enumerator reading the live list would now return this sink with
    // cookie 1 instead of the first one.
    this->Connect(b);

    CONNECTDATA got[4];
    // Filled with markers, so that the fourth element can show that Next wrote only the three it
    // fetched.
    for (auto& g : got) g = CONNECTDATA{reinterpret_cast<IUnknown*>(0xdeadbeef), 0xdeadbeef};
    ULONG fetched = 0xdeadbeef;
    EXPECT_EQ(connections->Next(4, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 3u);
    const TestSink* expected[] = {&a, &c, &d};
    const DWORD cookies[] = {1, 3, 4};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].dwCookie, cookies[i]);
        EXPECT_EQ(got[i].pUnk, static_cast<IUnknown*>(const_cast<TestSink*>(expected[i])));
        // The list has let go by now, so the count of 3 is the sink's own reference, the
        // snapshot's and the one Next added for the caller.
        EXPECT_EQ(expected[i]->Refs(), 3);  // snapshot + the caller's copy
        got[i].pUnk->Release();
    }
    EXPECT_EQ(got[3].dwCookie, 0xdeadbeefu);

    // Standard enumeration rules.
    EXPECT_EQ(connections->Reset(), S_OK);
    EXPECT_EQ(connections->Next(2, got, nullptr), E_POINTER);
    EXPECT_EQ(connections->Next(1, got, nullptr), S_OK);
    EXPECT_EQ(got[0].dwCookie, 1u);
    got[0].pUnk->Release();
    IEnumConnections* clone = nullptr;
    // Made after one element was read, so the clone starts at the second, the one with cookie 3.
    ASSERT_EQ(connections->Clone(&clone), S_OK);
    // Skipping further than the list reaches leaves the position at the end, as the empty Next
    // that follows shows.
    EXPECT_EQ(connections->Skip(5), S_FALSE);
    EXPECT_EQ(connections->Next(1, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(connections->Release(), 0u);
    // The sink's own reference and one for the snapshot: the clone shares the elements and does
    // not add references of its own.
    for (TestSink* s : {&a, &c, &d}) EXPECT_EQ(s->Refs(), 2);  // the clone keeps the snapshot
    EXPECT_EQ(clone->Next(1, got, &fetched), S_OK);  // starts where its source was
    EXPECT_EQ(got[0].dwCookie, 3u);
    got[0].pUnk->Release();
    // Passes over cookie 4, the last element, so the next Skip has nothing left.
    EXPECT_EQ(clone->Skip(1), S_OK);
    EXPECT_EQ(clone->Skip(1), S_FALSE);
    EXPECT_EQ(clone->Release(), 0u);
    for (TestSink* s : {&a, &c, &d}) EXPECT_EQ(s->Refs(), 1);
    EXPECT_EQ(this->m_point->Unadvise(1), S_OK);  // b, reconnected into slot 1
    EXPECT_EQ(b.Refs(), 1);
}

TYPED_TEST(ContainerTest, EnumConnectionsHoldsNoReferenceToTheObject) {
    TestSink &a = this->Sink(1);
    this->Connect(a);
    this->Connect(a);  // the same sink twice, under its own cookies
    IEnumConnections* connections = nullptr;
    const ULONG before = this->m_source->AddRef() - 1;
    this->m_source->Release();
    ASSERT_EQ(this->m_point->EnumConnections(&connections), S_OK);
    // The one extra reference is this AddRef itself, so the enumerator took none, unlike the
    // enumerator of connection points.
    EXPECT_EQ(this->m_source->AddRef(), before + 1);
    this->m_source->Release();

    // The object goes; the snapshot stays usable.
    this->m_point->Release();
    this->m_point = nullptr;
    // The object can go while the enumerator lives, because the snapshot holds the sinks directly.
    EXPECT_EQ(this->m_source->Release(), 0u);
    this->m_source = nullptr;
    EXPECT_EQ(a.Refs(), 3);  // the two snapshot elements
    CONNECTDATA got[2] = {};
    ULONG fetched = 0;
    // S_OK and not S_FALSE, since exactly as many elements were there as asked for.
    EXPECT_EQ(connections->Next(2, got, &fetched), S_OK);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(got[0].dwCookie, 1u);
    EXPECT_EQ(got[1].dwCookie, 2u);
    // One sink connected twice gives two separate entries that differ only in the cookie, and each
    // carries a reference to release.
    EXPECT_EQ(got[0].pUnk, got[1].pUnk);
    got[0].pUnk->Release();
    got[1].pUnk->Release();
    EXPECT_EQ(connections->Release(), 0u);
    EXPECT_EQ(a.Refs(), 1);
}

TYPED_TEST(ContainerTest, EnumConnectionsOutOfMemory) {
    TestSink &a = this->Sink(1);
    this->Connect(a);
    // Set up after Connect, which itself needs storage for the first slots.
    ScopedFailingAllocator failing;
    IEnumConnections* connections = reinterpret_cast<IEnumConnections*>(0xdeadbeef);
    EXPECT_EQ(this->m_point->EnumConnections(&connections), E_OUTOFMEMORY);
    EXPECT_EQ(connections, nullptr);
    // The sink's own reference and the list's. A failed snapshot must give back whatever it had
    // already taken.
    EXPECT_EQ(a.Refs(), 2);
}

TYPED_TEST(ContainerTest, EnumConnectionPointsOutOfMemory) {
    const ULONG before = this->m_source->AddRef() - 1;
    this->m_source->Release();
    {
        ScopedFailingAllocator failing;
        IEnumConnectionPoints* points = reinterpret_cast<IEnumConnectionPoints*>(0xdeadbeef);
        EXPECT_EQ(this->Container()->EnumConnectionPoints(&points), E_OUTOFMEMORY);
        EXPECT_EQ(points, nullptr);
    }
    // The one above before is this AddRef's own.
    EXPECT_EQ(this->m_source->AddRef(), before + 1);  // no reference left behind
    this->m_source->Release();
}

// Enumerators are objects of the module: each keeps it loaded while it lives.
TYPED_TEST(ContainerTest, EnumeratorsLockTheModule) {
    // Read while the source already exists, so only the enumerators can change it from here on.
    const LONG before = tavel::Module::LockCount();
    IEnumConnections* connections = nullptr;
    IEnumConnectionPoints* points = nullptr;
    ASSERT_EQ(this->m_point->EnumConnections(&connections), S_OK);
    ASSERT_EQ(this->Container()->EnumConnectionPoints(&points), S_OK);
    IEnumConnections* clone = nullptr;
    ASSERT_EQ(connections->Clone(&clone), S_OK);
    // Two enumerators and one clone. The clone counts separately although it shares its elements.
    EXPECT_EQ(tavel::Module::LockCount(), before + 3);
    EXPECT_EQ(clone->Release(), 0u);
    EXPECT_EQ(connections->Release(), 0u);
    EXPECT_EQ(points->Release(), 0u);
    EXPECT_EQ(tavel::Module::LockCount(), before);
}

TYPED_TEST(ContainerTest, EnumConnectionsOfAnUnusedPoint) {
    IEnumConnections* connections = nullptr;
    ASSERT_EQ(this->m_point->EnumConnections(&connections), S_OK);
    CONNECTDATA got{reinterpret_cast<IUnknown*>(0xdeadbeef), 0xdeadbeef};
    ULONG fetched = 0xdeadbeef;
    // A point without connections still gives a working enumerator, which is simply at its end
    // from the start.
    EXPECT_EQ(connections->Next(1, &got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(got.dwCookie, 0xdeadbeefu);
    // Skipping nothing succeeds even at the end, because no element was missed.
    EXPECT_EQ(connections->Skip(0), S_OK);
    void* other = reinterpret_cast<void*>(0xdeadbeef);
    EXPECT_EQ(connections->QueryInterface(IID_IEnumConnectionPoints, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(connections->Release(), 0u);
}

TYPED_TEST(ContainerTest, DestructionReleasesEveryConnectedSink) {
    TestSink &a = this->Sink(1), &b = this->Sink(2);
    // Gives the same sink cookies 1 to 5, each with a reference of its own; the other sink gets 6.
    for (int i = 0; i < 5; ++i) this->Connect(a);
    this->Connect(b);
    EXPECT_EQ(this->m_point->Unadvise(2), S_OK);
    // Its own reference and the four connections left after cookie 2 was removed.
    EXPECT_EQ(a.Refs(), 5);
    this->m_point->Release();
    this->m_point = nullptr;
    // Destroys the source with slots 1, 3, 4, 5 and 6 filled and slot 2 empty, so the cleanup must
    // go on past a gap.
    EXPECT_EQ(this->m_source->Release(), 0u);
    this->m_source = nullptr;
    // Reaches 0 only if each of the four remaining connections was released exactly once.
    EXPECT_EQ(a.Release(), 0u);
    EXPECT_EQ(b.Release(), 0u);
}

// ---------------------------------------------------------------- aggregation
// An outer object that counts its references and passes queries to the inner one.
class CountingOuter final : public IUnknown {
public:
    // IUnknown is answered by the outer object itself, since an aggregate must show one identity.
    // Other interfaces come from the inner object, or E_NOINTERFACE while there is none.
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) noexcept override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (::IsEqualIID(riid, IID_IUnknown)) {
            AddRef();
            *ppv = static_cast<IUnknown*>(this);
            return S_OK;
        }
        return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() noexcept override { return static_cast<ULONG>(++refs); }
    // Only counts and does not delete, because the object lives on the test's stack.
    STDMETHOD_(ULONG, Release)() noexcept override { return static_cast<ULONG>(--refs); }
    // Starts with the test's own reference, so the counts below are one more than the interfaces
    // held.
    LONG refs = 1;
    // The inner object's own IUnknown, which does not forward to the outer one. The test holds
    // this reference and releases it last.
    IUnknown* inner = nullptr;
};

TEST(AggregatedContainer, PointCountsOnTheOuterObject) {
    CountingOuter outer;
    // COM allows an aggregated object to be created only with a request for IUnknown, because the
    // outer object needs the pointer that controls the inner lifetime.
    ASSERT_EQ(tavel::CreateComInstance<CEventSource>(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    IConnectionPointContainer* container = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)), S_OK);
    // The container came from the inner object, but its reference is counted on the outer one. The
    // point and the container asked for again raise the count to 3 and 4 in the same way.
    EXPECT_EQ(outer.refs, 2);
    IConnectionPoint* point = nullptr;
    ASSERT_EQ(container->FindConnectionPoint(DIID__IRIRevuvu2Events, &point), S_OK);
    EXPECT_EQ(outer.refs, 3);
    IConnectionPointContainer* back = nullptr;
    EXPECT_EQ(point->GetConnectionPointContainer(&back), S_OK);
    EXPECT_EQ(back, container);
    EXPECT_EQ(outer.refs, 4);
    back->Release();
    // The point's own identity stays its own inside an aggregate too.
    IUnknown* unk = nullptr;
    ASSERT_EQ(point->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    // Unlike the container, the point does not pass IUnknown on to the outer object.
    EXPECT_EQ(unk, static_cast<IUnknown*>(point));
    unk->Release();
    point->Release();
    container->Release();
    EXPECT_EQ(outer.refs, 1);
    // The inner count is separate from outer.refs and ends only here, after all interfaces counted
    // on the outer object have been released.
    EXPECT_EQ(outer.inner->Release(), 0u);
    EXPECT_EQ(CEventSource::s_live.load(), 0);
}

}  // namespace
