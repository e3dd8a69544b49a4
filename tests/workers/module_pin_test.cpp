// The control's code stays mapped while any of its workers runs, whatever the
// host does with the library, and is unmapped once they have all ended.
#include <windows.h>
#include <ocidl.h>

#include <gtest/gtest.h>

#include <atomic>

#include "com/event_sink.h"
#include "module/dll_path.h"
#include "support/recording_sink.h"
#include "tavelstrom.h"

using namespace tavel_test;

namespace {

using DllGetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
constexpr const wchar_t* kDllName = L"tavelstrom.dll";

bool WaitUnmapped(DWORD timeoutMs) {
    const DWORD start = ::GetTickCount();
    while (::GetModuleHandleW(kDllName)) {
        if (::GetTickCount() - start > timeoutMs) return false;
        ::CoFreeUnusedLibrariesEx(0, 0);
        ::Sleep(5);
    }
    return true;
}

// A host that loads the library itself and lets go of it while a control
// still lives: the control's two workers keep it mapped, so the host can
// still release the control; their references go with them.
TEST(ModulePin, RunningWorkersKeepTheLibraryMapped) {
    if (::GetModuleHandleW(kDllName)) GTEST_SKIP() << "the library is already loaded in this process";
    HMODULE module = ::LoadLibraryW(TavelstromDllPath().c_str());
    ASSERT_NE(module, nullptr);
    auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(
        reinterpret_cast<void (*)()>(::GetProcAddress(module, "DllGetClassObject")));
    ASSERT_NE(getClassObject, nullptr);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(CLSID_RIRevuvu2, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IRIRevuvu2* control = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IRIRevuvu2, reinterpret_cast<void**>(&control)), S_OK);
    factory->Release();
    ::FreeLibrary(module);
    ASSERT_NE(::GetModuleHandleW(kDllName), nullptr) << "unmapped under the control's running workers";
    VARIANT_BOOL started = VARIANT_TRUE;
    EXPECT_EQ(control->IsStarted(&started), S_OK);
    // The release itself runs in the library's code: a host calls it holding
    // the library (as COM hosts do), or the last worker's unpinning would
    // unmap the code under the returning Release.
    HMODULE again = ::LoadLibraryW(TavelstromDllPath().c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(control->Release(), 0u);
    ::FreeLibrary(again);
    EXPECT_TRUE(WaitUnmapped(3000)) << "a worker kept its reference to the library";
}

// The host drops its last reference inside a handler and unloads unused
// libraries at once, again and again, while the dispatcher finishes the
// firing (a second sink is still to be called) and destroys the object.
TEST(ModulePin, HandlerDropsTheLastReferenceWhileTheHostUnloads) {
    if (::GetModuleHandleW(kDllName)) GTEST_SKIP() << "the library is already loaded in this process";
    IRIRevuvu2* control = nullptr;
    ASSERT_EQ(::CoCreateInstance(CLSID_RIRevuvu2, nullptr, CLSCTX_INPROC_SERVER, IID_IRIRevuvu2,
                                 reinterpret_cast<void**>(&control)),
              S_OK);
    EventLog log;
    RecordingSink first(1, log), second(2, log);
    std::atomic<IRIRevuvu2*> held{control};
    HANDLE dropped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    first.onEvent = [&](DISPID id) {
        if (id != DISPID_ONREQUEST) return;
        if (IRIRevuvu2* c = held.exchange(nullptr)) {
            c->Release();
            ::SetEvent(dropped);
        }
    };
    second.onEvent = [&](DISPID) { ::Sleep(50); };  // the firing goes on after the drop
    ASSERT_NE(Connect(control, &first), 0u);
    ASSERT_NE(Connect(control, &second), 0u);
    ASSERT_EQ(control->DSRequest(), S_OK);  // stopped, nothing written: OnRequest
    ASSERT_EQ(::WaitForSingleObject(dropped, 3000), WAIT_OBJECT_0);
    EXPECT_TRUE(WaitUnmapped(3000));
    ::CloseHandle(dropped);
    EXPECT_EQ(log.Count(), 2u);
    EXPECT_EQ(first.Refs(), 1);
    EXPECT_EQ(second.Refs(), 1);
}

}  // namespace
