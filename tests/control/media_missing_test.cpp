// Creation when the media object library is not installed. This changes the
// registry of the prefix for a moment, so it runs apart from other tests.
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

// Hides the media object library behind per-user class entries that point at
// a module that does not exist, the way an uninstalled library looks.
class HiddenMediaLibrary {
public:
    HiddenMediaLibrary() {
        for (const CLSID* clsid : {&kClsidFormatConverter, &kClsidAudioFormat}) {
            wchar_t guid[64];
            ::StringFromGUID2(*clsid, guid, 64);
            std::wstring key = L"Software\\Classes\\CLSID\\" + std::wstring(guid);
            m_keys.push_back(key);
            HKEY h = nullptr;
            ::RegCreateKeyExW(HKEY_CURRENT_USER, (key + L"\\InprocServer32").c_str(), 0, nullptr, 0, KEY_WRITE,
                              nullptr, &h, nullptr);
            const wchar_t path[] = L"C:\\nowhere\\missing-media.dll";
            ::RegSetValueExW(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof(path));
            ::RegCloseKey(h);
        }
    }
    ~HiddenMediaLibrary() {
        for (auto& key : m_keys) ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    }

private:
    std::vector<std::wstring> m_keys;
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
