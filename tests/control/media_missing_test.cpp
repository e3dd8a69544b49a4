// Creation when the media object library is not installed. This changes the
// prefix's class registration for a moment, so it runs apart from other tests.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/module.h"
#include "control/errors.h"
#include "support/control_fixture.h"

using tavel::CComObject;
using namespace tavel_test;

namespace {

// Points the library's two classes at a module that does not exist, the way
// an uninstalled library looks, and puts the registration back afterwards.
class HiddenMediaLibrary {
public:
    HiddenMediaLibrary() {
        for (const CLSID* clsid : {&kClsidFormatConverter, &kClsidAudioFormat}) {
            wchar_t guid[64];
            ::StringFromGUID2(*clsid, guid, 64);
            const std::wstring key = L"Software\\Classes\\CLSID\\" + std::wstring(guid) + L"\\InprocServer32";
            wchar_t saved[MAX_PATH * 2] = {};
            DWORD bytes = sizeof(saved);
            ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, saved, &bytes);
            m_saved.push_back({key, saved});
            Set(key, L"C:\\nowhere\\missing-media.dll");
        }
    }
    ~HiddenMediaLibrary() {
        for (auto& [key, value] : m_saved) Set(key, value);
    }

private:
    static void Set(const std::wstring& key, const std::wstring& value) {
        ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, REG_SZ, value.c_str(),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    std::vector<std::pair<std::wstring, std::wstring>> m_saved;
};

TEST(Lifecycle, CreationFailsWhenMediaLibraryIsMissing) {
    ScopedDeviceList devices({});
    const LONG moduleBefore = tavel::Module::LockCount();
    const int threadsBefore = CountProcessThreads();
    {
        HiddenMediaLibrary hide;
        ::SetErrorInfo(0, nullptr);
        CComObject<CRIRevuvu2>* c = reinterpret_cast<CComObject<CRIRevuvu2>*>(0xdeadbeef);
        EXPECT_EQ(CreateControl(&c), tavel::kHrNotInstalled);
        EXPECT_EQ(c, nullptr);
        const ErrorInfoText err = TakeErrorInfo();
        EXPECT_TRUE(err.present);
        EXPECT_EQ(err.description, L"Control not installed.");
        EXPECT_EQ(err.source, L"tavelstrom.RIRevuvu2.1");
        EXPECT_TRUE(::IsEqualGUID(err.guid, IID_IRIRevuvu2));
    }
    EXPECT_EQ(tavel::Module::LockCount(), moduleBefore);
    EXPECT_EQ(CountProcessThreads(), threadsBefore);
    // With the library visible again creation works.
    CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    EXPECT_EQ(ReleaseLast(c), 0u);
}

}  // namespace
