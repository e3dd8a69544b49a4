// The simple accessors: clamps, exact storage, null out pointers, and the
// audio format property with well-behaved and broken format objects.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "com/bstr.h"
#include "com/object.h"
#include "support/control_fixture.h"
#include "support/control_internals.h"

using tavel::CComObject;
using namespace tavel_test;

namespace {

// Checks the control's simple properties by putting values through its COM interface and reading
// them back. The fixture creates a new control for a test while a fake list of two devices is in
// place, and teardown expects the last release to report 0, so a leaked reference fails the test
// that caused it. The case without devices creates its own control, because the fixture's list
// would get in the way. Output variables often start at a value the getter must not return, so a
// getter that writes nothing is caught. Two small COM objects stand in for a host's audio format:
// one readable or failing on demand, the other without any format interface.
class Properties : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CreateControl(&m_c), S_OK); }
    void TearDown() override {
        // The test framework runs TearDown even after SetUp failed, and m_c may then still be
        // null.
        if (m_c) {
            EXPECT_EQ(ReleaseLast(m_c), 0u);
        }
    }
    IRIRevuvu2* p() { return m_c; }
    // Constructed with the fixture, so the list is in place before SetUp creates the control, and
    // it outlasts the release in TearDown.
    ScopedDeviceList m_devices{TwoDevices()};
    CComObject<CRIRevuvu2>* m_c = nullptr;
};

TEST_F(Properties, NullOutPointersGiveEPointer) {
    const std::function<HRESULT(IRIRevuvu2*)> calls[] = {
        [](IRIRevuvu2* c) { return c->get_WindowHandle(nullptr); },
        [](IRIRevuvu2* c) { return c->get_DevicesCount(nullptr); },
        [](IRIRevuvu2* c) { return c->get_DeviceName(0, nullptr); },
        [](IRIRevuvu2* c) { return c->get_CurentDevice(nullptr); },
        [](IRIRevuvu2* c) { return c->get_audioFormat(nullptr); },
        [](IRIRevuvu2* c) { return c->IsStarted(nullptr); },
        [](IRIRevuvu2* c) { return c->get_LevelDynamicRange(nullptr); },
        [](IRIRevuvu2* c) { return c->get_LevelTimeRange(nullptr); },
        [](IRIRevuvu2* c) { return c->GetChannelLevel(0, nullptr); },
        [](IRIRevuvu2* c) { return c->get_SampleRate(nullptr); },
        [](IRIRevuvu2* c) { return c->get_Channels(nullptr); },
        [](IRIRevuvu2* c) { return c->get_SampleSize(nullptr); },
        [](IRIRevuvu2* c) { return c->get_DSBufferSize(nullptr); },
        [](IRIRevuvu2* c) { return c->get_RequestInterval(nullptr); },
        [](IRIRevuvu2* c) { return c->get_RequestEnabled(nullptr); },
        [](IRIRevuvu2* c) { return c->GetParam(nullptr, nullptr); },
    };
    int i = 0;
    for (auto& call : calls) EXPECT_EQ(call(p()), E_POINTER) << "call " << i++;
}

TEST_F(Properties, ClampsAndExactStorage) {
    struct {
        // Sizes below 10 are raised to 10, so 9 becomes 10, while 10 and 100000 pass unchanged.
        LONG put, want;
    } buffer[] = {{0, 10}, {-5, 10}, {9, 10}, {10, 10}, {100000, 100000}};
    for (auto& row : buffer) {
        LONG v = 0;
        EXPECT_EQ(p()->put_DSBufferSize(row.put), S_OK);
        p()->get_DSBufferSize(&v);
        EXPECT_EQ(v, row.want) << row.put;
    }
    struct {
        // With two devices the valid indexes run from -1, the default device, to 1. Values outside
        // go to the nearer end: 5 reads back as 1 and -7 as -1.
        LONG put, want;
    } device[] = {{5, 1}, {-7, -1}, {0, 0}, {1, 1}, {-1, -1}, {2, 1}};
    for (auto& row : device) {
        LONG v = 99;
        EXPECT_EQ(p()->put_CurentDevice(row.put), S_OK);
        p()->get_CurentDevice(&v);
        EXPECT_EQ(v, row.want) << row.put;
    }
    struct {
        // Only the low 32 bits survive, and they are sign-extended on the way back: 0x123456789A
        // loses its top 0x12, and 0x80000000 returns as -2147483648.
        LONGLONG put, want;
    } window[] = {{0x123456789ALL, 0x3456789A}, {0x7FFFFFFFFFFFFFFFLL, -1}, {0xFFFFFFFFLL, -1}, {0, 0},
                  {0x80000000LL, -2147483648LL}};
    for (auto& row : window) {
        LONGLONG v = 0;
        EXPECT_EQ(p()->put_WindowHandle(row.put), S_OK);
        p()->get_WindowHandle(&v);
        EXPECT_EQ(v, row.want);
    }
    // The flag is stored as given, not normalised to VARIANT_TRUE: 5 must read back as 5.
    for (VARIANT_BOOL put : {VARIANT_BOOL(-1), VARIANT_BOOL(0), VARIANT_BOOL(5), VARIANT_BOOL(1)}) {
        VARIANT_BOOL v = 0x55;
        p()->put_RequestEnabled(put);
        p()->get_RequestEnabled(&v);
        EXPECT_EQ(v, put);
    }
    // These three properties have no clamp, so even the extremes of LONG must survive. The
    // smallest is written as a subtraction because its magnitude does not fit in a LONG.
    for (LONG put : {-3L, 0L, 0x7FFFFFFFL, -0x7FFFFFFFL - 1}) {
        LONG a = 1, b = 1, c = 1;
        p()->put_LevelDynamicRange(put);
        p()->put_LevelTimeRange(put);
        p()->put_RequestInterval(put);
        p()->get_LevelDynamicRange(&a);
        p()->get_LevelTimeRange(&b);
        p()->get_RequestInterval(&c);
        EXPECT_EQ(a, put);
        EXPECT_EQ(b, put);
        EXPECT_EQ(c, put);
    }
    LONG level = 123;
    // Nothing is playing, so the level is 0, and channel numbers that cannot exist still succeed.
    for (LONG ch : {-1L, 0L, 1L, 100L}) {
        EXPECT_EQ(p()->GetChannelLevel(ch, &level), S_OK);
        EXPECT_EQ(level, 0);
    }
}

TEST(PropertiesNoDevices, EveryDeviceIndexReadsMinusOne) {
    ScopedDeviceList none({});
    CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    for (LONG put : {-7L, -1L, 0L, 1L, 5L}) {
        LONG v = 99;
        c->put_CurentDevice(put);
        c->get_CurentDevice(&v);
        EXPECT_EQ(v, -1);
    }
    BSTR name = reinterpret_cast<BSTR>(0xdeadbeef);
    EXPECT_EQ(c->get_DeviceName(0, &name), S_OK);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(ReleaseLast(c), 0u);
}

TEST_F(Properties, DeviceNamesAreExactCopies) {
    const auto devices = TwoDevices();
    for (LONG i = 0; i < 2; ++i) {
        BSTR name = reinterpret_cast<BSTR>(0xdeadbeef);
        ASSERT_EQ(p()->get_DeviceName(i, &name), S_OK);
        ASSERT_NE(name, nullptr);
        // Taking the length from the BSTR itself compares the whole string, including anything
        // after an embedded null.
        EXPECT_EQ(std::wstring(name, ::SysStringLen(name)), devices[i].description);
        ::SysFreeString(name);
    }
    // The first entry has the null GUID, and the second must keep its own.
    EXPECT_TRUE(::IsEqualGUID(ControlInternals::DeviceGuids(m_c)[0], GUID_NULL));
    EXPECT_TRUE(::IsEqualGUID(ControlInternals::DeviceGuids(m_c)[1], devices[1].guid));
    // An index outside the list is no error: the call succeeds and overwrites the junk pointer
    // with null.
    for (LONG i : {-1L, 2L, 1000L}) {
        BSTR name = reinterpret_cast<BSTR>(0xdeadbeef);
        EXPECT_EQ(p()->get_DeviceName(i, &name), S_OK);
        EXPECT_EQ(name, nullptr);
    }
}

TEST_F(Properties, ParamsAcceptAnythingAndChangeNothing) {
    tavel::UniqueBstr name(::SysAllocString(L"Anything"));
    VARIANT v;
    ::VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = 42;
    EXPECT_EQ(p()->SetParam(name.Get(), v), S_OK);
    EXPECT_EQ(p()->SetParam(nullptr, v), S_OK);
    VARIANT out;
    // Starting as a filled integer shows that GetParam really resets the variant to empty.
    V_VT(&out) = VT_I4;
    V_I4(&out) = 7;
    EXPECT_EQ(p()->GetParam(name.Get(), &out), S_OK);
    EXPECT_EQ(V_VT(&out), VT_EMPTY);
    LONG size = 0;
    p()->get_DSBufferSize(&size);
    // 1000 is the size a new control starts with, so SetParam has not touched it.
    EXPECT_EQ(size, 1000);
}

TEST_F(Properties, SetParamReportsAFailedCopyAndReleasesTheLock) {
    VARIANT bad;
    ::VariantInit(&bad);
    V_VT(&bad) = 0x7FFF;  // no such type: VariantCopy refuses it
    VARIANT probe;
    ::VariantInit(&probe);
    // Asks the platform for its own error code, which SetParam must then pass on unchanged.
    const HRESULT copyFails = ::VariantCopy(&probe, &bad);
    ASSERT_TRUE(FAILED(copyFails));
    EXPECT_EQ(p()->SetParam(nullptr, bad), copyFails);
    // The object lock is free again: another thread gets in at once.
    HRESULT other = E_FAIL;
    // The check needs a second thread, since a lock that lets its owner re-enter would admit this
    // one even while held.
    std::thread t([&] {
        VARIANT_BOOL started = 1;
        other = p()->IsStarted(&started);
    });
    // The join must come before other is read. A lock still held would show up here as a hang, not
    // as a failed comparison.
    t.join();
    EXPECT_EQ(other, S_OK);
}

// A minimal host-side format description: only IAudioFormatInfo.
class FakeFormatInfo : public tavel::CComObjectRootEx<tavel::CComMultiThreadModel>, public IAudioFormatInfo {
public:
    using Interfaces = tavel::InterfaceList<tavel::Iface<IAudioFormatInfo>>;
    LONG rate = 22050, channels = 1, bits = 0, mask = 0;
    HRESULT failChannels = S_OK;
    STDMETHOD(GetChannels)(LONG* v) override {
        *v = channels;
        // The value is written even when the call fails, so a caller must go by the result code.
        return failChannels;
    }
    STDMETHOD(GetSampleRate)(LONG* v) override {
        *v = rate;
        return S_OK;
    }
    STDMETHOD(GetBitsPerSample)(LONG* v) override {
        *v = bits;
        return S_OK;
    }
    STDMETHOD(GetChannelMask)(LONG* v) override {
        *v = mask;
        return S_OK;
    }
};

// A valid COM object that offers no audio format interface, for the case where the query itself
// fails.
class NoFormat : public tavel::CComObjectRootEx<tavel::CComMultiThreadModel>, public IPersist {
public:
    using Interfaces = tavel::InterfaceList<tavel::Iface<IPersist>>;
    STDMETHOD(GetClassID)(CLSID*) override { return E_NOTIMPL; }
};

// Getter results are not checked, but a getter that writes nothing leaves the previous value in v,
// which fails the next comparison for the formats used here.
void ExpectFormat(IRIRevuvu2* c, LONG rate, LONG ch, LONG bits) {
    LONG v = 0;
    c->get_SampleRate(&v);
    EXPECT_EQ(v, rate);
    c->get_Channels(&v);
    EXPECT_EQ(v, ch);
    c->get_SampleSize(&v);
    EXPECT_EQ(v, bits);
}

TEST_F(Properties, AudioFormatFromHostObject) {
    CComObject<FakeFormatInfo>* info = nullptr;
    ASSERT_EQ(tavel::CreateComObject(&info), S_OK);
    EXPECT_EQ(p()->put_audioFormat(static_cast<IAudioFormatInfo*>(info)), S_OK);
    ExpectFormat(p(), 22050, 1, 16);  // 0 bits means 16
    // The control keeps no reference to the host's object.
    EXPECT_EQ(info->Release(), 0u);

    // The control's own format object now reports the new format.
    IUnknown* object = nullptr;
    p()->get_audioFormat(&object);
    tavel::ComPtr<IAudioFormat> fmt;
    ASSERT_EQ(object->QueryInterface(IID_IAudioFormat, fmt.PutVoid()), S_OK);
    // The queried pointer holds its own reference, so the one from get_audioFormat can go now.
    object->Release();
    LONG rate = 0, mask = 0, bits = 0;
    fmt->GetSampleRate(&rate);
    fmt->GetChannelMask(&mask);
    fmt->GetBitsPerSample(&bits);
    EXPECT_EQ(rate, 22050);
    EXPECT_EQ(mask, 3);  // mono with mask 0 reports front left and right
    EXPECT_EQ(bits, 16);
}

TEST_F(Properties, AudioFormatRejectsWhatItCannotRead) {
    EXPECT_EQ(p()->put_audioFormat(nullptr), E_INVALIDARG);
    // 44100 Hz, stereo, 16 bits is the format of a new control, and a refused put must leave it
    // alone.
    ExpectFormat(p(), 44100, 2, 16);

    CComObject<NoFormat>* none = nullptr;
    ASSERT_EQ(tavel::CreateComObject(&none), S_OK);
    EXPECT_EQ(p()->put_audioFormat(static_cast<IPersist*>(none)), E_NOINTERFACE);
    ExpectFormat(p(), 44100, 2, 16);
    EXPECT_EQ(none->Release(), 0u);

    CComObject<FakeFormatInfo>* broken = nullptr;
    ASSERT_EQ(tavel::CreateComObject(&broken), S_OK);
    // Differs from the current rate, so a put that stored the rate before noticing the failed
    // channel read would be seen.
    broken->rate = 8000;
    broken->failChannels = E_UNEXPECTED;
    EXPECT_EQ(p()->put_audioFormat(static_cast<IAudioFormatInfo*>(broken)), E_UNEXPECTED);
    ExpectFormat(p(), 44100, 2, 16);
    // A count of 0 shows that the failed put kept no reference either.
    EXPECT_EQ(broken->Release(), 0u);
}

}  // namespace
