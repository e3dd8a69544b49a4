// Creation, identity, the error model and release of the player object.
#include <windows.h>
#include <ocidl.h>

#include <gtest/gtest.h>

#include <string>

#include "com/handle.h"
#include "com/module.h"
#include "control/errors.h"
#include "support/control_fixture.h"
#include "support/control_internals.h"

using tavel::CComObject;
using namespace tavel_test;

namespace {

// The device list is set up before the control is created, so creation already sees two devices.
// Every value is read through the getters of the public interface first, and internals are looked
// at only where no property exists.
TEST(Lifecycle, FreshControlReportsDefaults) {
    ScopedDeviceList devices(TwoDevices());
    CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    IRIRevuvu2* p = c;
    // The out variables start with values that no getter should return, and each expected value
    // differs from the one read into the same variable just before it. A getter that returns S_OK
    // without writing is therefore caught.
    LONG v = 0xdeadbeef;
    LONGLONG w = 0xdeadbeef;
    VARIANT_BOOL b = 0x55;
    EXPECT_EQ(p->get_DevicesCount(&v), S_OK);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(p->get_CurentDevice(&v), S_OK);
    // No device is chosen at creation, even with two in the list.
    EXPECT_EQ(v, -1);
    EXPECT_EQ(p->get_DSBufferSize(&v), S_OK);
    EXPECT_EQ(v, 1000);
    EXPECT_EQ(p->get_RequestInterval(&v), S_OK);
    EXPECT_EQ(v, 50);
    EXPECT_EQ(p->get_RequestEnabled(&b), S_OK);
    EXPECT_EQ(b, 1);  // stored as given, not VARIANT_TRUE
    EXPECT_EQ(p->get_LevelDynamicRange(&v), S_OK);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(p->get_LevelTimeRange(&v), S_OK);
    EXPECT_EQ(v, 20);
    EXPECT_EQ(p->get_SampleRate(&v), S_OK);
    EXPECT_EQ(v, 44100);
    EXPECT_EQ(p->get_Channels(&v), S_OK);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(p->get_SampleSize(&v), S_OK);
    EXPECT_EQ(v, 16);
    EXPECT_EQ(p->IsStarted(&b), S_OK);
    EXPECT_EQ(b, VARIANT_FALSE);
    EXPECT_EQ(p->get_WindowHandle(&w), S_OK);
    EXPECT_EQ(w, 0);
    // Internal state that has no property.
    EXPECT_EQ(c->Ring().NotifyCount(), 10);
    EXPECT_EQ(ControlInternals::NotifyCountSetting(c), 10);
    EXPECT_EQ(c->Ring().NotifyBytes(), 100u);
    EXPECT_EQ(ControlInternals::StoredVolume(c), 0);
    // The count must reach zero here, so a reference leaked by creation or by a getter fails the
    // test.
    EXPECT_EQ(ReleaseLast(c), 0u);
}

// Reads the default format back through the format object's own interface, which shows that the
// control passed its defaults on to that object and did not merely keep them for its own
// properties.
TEST(Lifecycle, OwnFormatObjectAndConverterHearTheDefaultFormat) {
    ScopedDeviceList devices({});
    CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    IUnknown* object = reinterpret_cast<IUnknown*>(0xdeadbeef);
    ASSERT_EQ(c->get_audioFormat(&object), S_OK);
    ASSERT_NE(object, nullptr);
    tavel::ComPtr<IAudioFormat> fmt;
    ASSERT_EQ(object->QueryInterface(IID_IAudioFormat, fmt.PutVoid()), S_OK);
    // The getter and QueryInterface each gave a reference. This returns the first; the smart
    // pointer keeps the second.
    object->Release();
    LONG rate = 0, ch = 0, bits = 0, mask = 0;
    fmt->GetSampleRate(&rate);
    fmt->GetChannels(&ch);
    fmt->GetBitsPerSample(&bits);
    fmt->GetChannelMask(&mask);
    EXPECT_EQ(rate, 44100);
    EXPECT_EQ(ch, 2);
    EXPECT_EQ(bits, 16);
    // Mask 3 is the default layout for two channels, front left and front right.
    EXPECT_EQ(mask, 3);
    // Dropped before the final release, so that the test holds nothing obtained from the control
    // when the count is checked.
    fmt.Reset();
    EXPECT_EQ(ReleaseLast(c), 0u);
}

// An empty device list is no error: creation succeeds, and the count is written as 0 over the 7
// placed there beforehand.
TEST(Lifecycle, NoOutputDeviceStillCreates) {
    ScopedDeviceList devices({});
    CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    LONG v = 7;
    EXPECT_EQ(c->get_DevicesCount(&v), S_OK);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(c->get_CurentDevice(&v), S_OK);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(ReleaseLast(c), 0u);
}

TEST(Lifecycle, IdentityAndErrorInfoSupport) {
    ScopedDeviceList devices({});
    CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    IUnknown* unk = nullptr;
    // This pointer is the object's COM identity, against which the interfaces below are compared.
    ASSERT_EQ(c->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    struct {
        // Each row pairs an interface with the expected answer. The connection point and the event
        // interface are refused here because they are not part of the control's own identity; only
        // the container is.
        const IID* iid;
        HRESULT want;
    } table[] = {{&IID_IRIRevuvu2, S_OK},
                 {&IID_IDispatch, S_OK},
                 {&IID_ISupportErrorInfo, S_OK},
                 {&IID_IConnectionPointContainer, S_OK},
                 {&IID_IConnectionPoint, E_NOINTERFACE},
                 {&IID_IProvideClassInfo, E_NOINTERFACE},
                 {&IID_IPersist, E_NOINTERFACE},
                 {&DIID__IRIRevuvu2Events, E_NOINTERFACE}};
    for (auto& row : table) {
        // Starts as garbage because a refused QueryInterface must also set the pointer to null,
        // not just return an error.
        void* out = reinterpret_cast<void*>(0xdeadbeef);
        EXPECT_EQ(unk->QueryInterface(*row.iid, &out), row.want);
        if (row.want == S_OK) {
            ASSERT_NE(out, nullptr);
            IUnknown* again = nullptr;
            // The cast from void is valid for any COM interface, since each begins with the
            // IUnknown methods. Asking through the interface just obtained must lead back to the
            // same pointer.
            static_cast<IUnknown*>(out)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again));
            EXPECT_EQ(again, unk);  // one identity
            again->Release();
            static_cast<IUnknown*>(out)->Release();
        } else {
            EXPECT_EQ(out, nullptr);
        }
    }
    void* disp = nullptr;
    void* itf = nullptr;
    unk->QueryInterface(IID_IDispatch, &disp);
    unk->QueryInterface(IID_IRIRevuvu2, &itf);
    EXPECT_EQ(disp, itf);  // IDispatch is the dual interface itself
    static_cast<IUnknown*>(disp)->Release();
    static_cast<IUnknown*>(itf)->Release();
    // A null out pointer is answered with an error code, not written through.
    EXPECT_EQ(unk->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    ISupportErrorInfo* sei = nullptr;
    ASSERT_EQ(unk->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&sei)), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IRIRevuvu2), S_OK);
    // The answer depends on the identifier asked about, not on the pointer: IDispatch shares its
    // pointer with the dual interface and still gets S_FALSE.
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(IID_IUnknown), S_FALSE);
    sei->Release();
    unk->Release();
    EXPECT_EQ(ReleaseLast(c), 0u);
}

// Settings changed on one control must not show in the other, which would happen if they, the
// converter or the format object were shared between instances.
TEST(Lifecycle, TwoControlsAreIndependent) {
    ScopedDeviceList devices(TwoDevices());
    CComObject<CRIRevuvu2>*a = nullptr, *b = nullptr;
    ASSERT_EQ(CreateControl(&a), S_OK);
    ASSERT_EQ(CreateControl(&b), S_OK);
    EXPECT_NE(ControlInternals::Converter(a).Get(), ControlInternals::Converter(b).Get());
    EXPECT_NE(ControlInternals::OutputFormatObject(a), ControlInternals::OutputFormatObject(b));
    a->put_DSBufferSize(300);
    a->put_CurentDevice(1);
    LONG v = 0;
    b->get_DSBufferSize(&v);
    // Still the defaults, although the first control now has 300 and device 1.
    EXPECT_EQ(v, 1000);
    b->get_CurentDevice(&v);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(ReleaseLast(a), 0u);
    EXPECT_EQ(ReleaseLast(b), 0u);
}

TEST(Lifecycle, ModuleCountFollowsObjects) {
    ScopedDeviceList devices({});
    // Compared with a starting value, not with zero, so the test does not depend on what else in
    // the process holds the module.
    const LONG before = tavel::Module::LockCount();
    CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    // A living control adds exactly one lock, and its last release gives it back; a count that
    // stayed up would keep a COM server from being unloaded.
    EXPECT_EQ(tavel::Module::LockCount(), before + 1);
    ReleaseLast(c);
    EXPECT_EQ(tavel::Module::LockCount(), before);
}

}  // namespace
