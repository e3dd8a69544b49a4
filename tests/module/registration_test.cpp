// Self-registration of tavelstrom.dll, per machine and per user, driven the
// way an installer does it: Wine's regsvr32 in a child process. Every entry
// is read back; unregistration must keep the shared parent keys; a module in
// a folder whose path holds spaces, an apostrophe, braces, a percent
// replacement and non-ASCII letters must register exactly like one in a plain
// folder. Every test leaves the build's DLL registered per machine, as the
// test run set it up, whatever happened.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "com/comptr.h"
#include "module/dll_path.h"
#include "module/registry_util.h"
#include "tavelstrom.h"

using tavel::ComPtr;
using namespace tavel_test;

namespace {

const std::wstring kClsid = L"{6284D5D4-878F-403D-B2E6-6D8120C51784}";
const std::wstring kLibid = L"{EA6E410A-0E0E-4096-B64F-F93162FA930D}";
const std::wstring kAppId = L"{10D5E73B-8CB6-4103-9CF6-59D8A862F3D8}";
const std::wstring kMachineClasses = L"Software\\Classes";
const std::wstring kUserClasses = L"Software\\Classes";
// The type library's entry of this architecture's system kind, and of the
// other one: in a 64-bit prefix both DLLs register the same library, each
// under its own kind, and the library's key is shared by both views.
const std::wstring kLibKey = L"TypeLib\\" + kLibid + L"\\1.0\\0\\";
const std::wstring kOwnKind = sizeof(void*) == 8 ? L"win64" : L"win32";
const std::wstring kOtherKind = sizeof(void*) == 8 ? L"win32" : L"win64";

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

DWORD RegisterMachine(const std::wstring& dll) { return RunRegsvr32(L"/s " + Quoted(dll)); }
DWORD UnregisterMachine(const std::wstring& dll) { return RunRegsvr32(L"/s /u " + Quoted(dll)); }
DWORD RegisterUser(const std::wstring& dll) { return RunRegsvr32(L"/s /i:user /n " + Quoted(dll)); }
DWORD UnregisterUser(const std::wstring& dll) { return RunRegsvr32(L"/s /u /i:user /n " + Quoted(dll)); }

// One registry entry: a key under the classes root, and optionally one of
// its values.
struct Entry {
    std::wstring key;
    const wchar_t* valueName;  // nullptr: the default value
    std::wstring value;        // empty with hasValue false: the key only
    bool hasValue;
};

// Every class and AppID entry registration writes, for a module at `dll`.
std::vector<Entry> ClassEntries(const std::wstring& dll) {
    const std::wstring c = L"CLSID\\" + kClsid;
    return {
        {L"tavelstrom.RIRevuvu2.1", nullptr, L"RIRevuvu2 Class", true},
        {L"tavelstrom.RIRevuvu2.1\\CLSID", nullptr, kClsid, true},
        {L"tavelstrom.RIRevuvu2", nullptr, L"RIRevuvu2 Class", true},
        {L"tavelstrom.RIRevuvu2\\CLSID", nullptr, kClsid, true},
        {L"tavelstrom.RIRevuvu2\\CurVer", nullptr, L"tavelstrom.RIRevuvu2.1", true},
        {c, nullptr, L"RIRevuvu2 Class", true},
        {c + L"\\ProgID", nullptr, L"tavelstrom.RIRevuvu2.1", true},
        {c + L"\\VersionIndependentProgID", nullptr, L"tavelstrom.RIRevuvu2", true},
        {c + L"\\Programmable", nullptr, L"", false},
        {c + L"\\InprocServer32", nullptr, dll, true},
        {c + L"\\InprocServer32", L"ThreadingModel", L"Apartment", true},
        {c + L"\\TypeLib", nullptr, kLibid, true},
        {L"AppID\\" + kAppId, nullptr, L"tavelstrom", true},
        {L"AppID\\tavelstrom.DLL", L"AppID", kAppId, true},
    };
}

// Checks every entry under `root\classesPath`, and that the keys hold
// nothing beyond them.
void ExpectClassEntries(HKEY root, const std::wstring& classesPath, const std::wstring& dll) {
    for (const Entry& e : ClassEntries(dll)) {
        const std::wstring path = classesPath + L"\\" + e.key;
        SCOPED_TRACE(testing::Message() << std::string(path.begin(), path.end()));
        ASSERT_TRUE(KeyExists(root, path));
        if (!e.hasValue) {
            EXPECT_TRUE(ValueNames(root, path).empty() || ValueNames(root, path) == std::set<std::wstring>{L""});
            continue;
        }
        std::wstring value;
        ASSERT_TRUE(ReadString(root, path, e.valueName, value));
        EXPECT_EQ(e.value, value);
    }
    const std::wstring c = classesPath + L"\\CLSID\\" + kClsid;
    EXPECT_EQ((std::set<std::wstring>{L"InprocServer32", L"ProgID", L"Programmable", L"TypeLib",
                                      L"VersionIndependentProgID"}),
              SubkeyNames(root, c));
    EXPECT_EQ((std::set<std::wstring>{L""}), ValueNames(root, c));
    EXPECT_EQ((std::set<std::wstring>{L"", L"ThreadingModel"}), ValueNames(root, c + L"\\InprocServer32"));
    EXPECT_TRUE(SubkeyNames(root, c + L"\\InprocServer32").empty());
    EXPECT_EQ((std::set<std::wstring>{L"CLSID"}), SubkeyNames(root, classesPath + L"\\tavelstrom.RIRevuvu2.1"));
    EXPECT_EQ((std::set<std::wstring>{L"CLSID", L"CurVer"}), SubkeyNames(root, classesPath + L"\\tavelstrom.RIRevuvu2"));
    EXPECT_EQ((std::set<std::wstring>{L"AppID"}), ValueNames(root, classesPath + L"\\AppID\\tavelstrom.DLL"));
    EXPECT_TRUE(SubkeyNames(root, classesPath + L"\\AppID\\tavelstrom.DLL").empty());
    EXPECT_EQ((std::set<std::wstring>{L""}), ValueNames(root, classesPath + L"\\AppID\\" + kAppId));
}

// `classesPath` empty: directly under `root`.
void ExpectNoClassEntries(HKEY root, const std::wstring& classesPath) {
    const std::wstring prefix = classesPath.empty() ? std::wstring() : classesPath + L"\\";
    for (const wchar_t* key : {L"tavelstrom.RIRevuvu2.1", L"tavelstrom.RIRevuvu2", L"AppID\\tavelstrom.DLL"})
        EXPECT_FALSE(KeyExists(root, prefix + key)) << "key #" << std::wstring(key).size();
    EXPECT_FALSE(KeyExists(root, prefix + L"CLSID\\" + kClsid));
    EXPECT_FALSE(KeyExists(root, prefix + L"AppID\\" + kAppId));
}

// The platform's type-library entries, under the merged classes root.
void ExpectTypeLibEntries(const std::wstring& dll) {
    std::wstring value;
    ASSERT_TRUE(ReadString(HKEY_CLASSES_ROOT, L"TypeLib\\" + kLibid + L"\\1.0", nullptr, value));
    EXPECT_EQ(L"tavelstrom 1.0 Type Library", value);
    ASSERT_TRUE(ReadString(HKEY_CLASSES_ROOT, kLibKey + kOwnKind, nullptr, value));
    EXPECT_EQ(dll, value);
    // Both interfaces are marshalled through the type library.
    for (REFGUID iid : {IID_IRIRevuvu2, DIID__IRIRevuvu2Events}) {
        const std::wstring key = L"Interface\\" + GuidText(iid);
        ASSERT_TRUE(ReadString(HKEY_CLASSES_ROOT, key + L"\\TypeLib", nullptr, value)) << key.size();
        EXPECT_EQ(0, ::_wcsicmp(kLibid.c_str(), value.c_str()));
        EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, key + L"\\ProxyStubClsid32"));
    }
}

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override { m_dll = TavelstromDllPath(); }

    // Back to how the run set the prefix up: nothing per user, the build's
    // DLL per machine.
    void TearDown() override {
        UnregisterUser(m_dll);
        EXPECT_EQ(0u, RegisterMachine(m_dll)) << "could not restore the registration";
    }

    std::wstring m_dll;
};

TEST_F(RegistrationTest, GuidsOfTheScriptsMatchTheTypeLibrary) {
    EXPECT_EQ(kClsid, GuidText(CLSID_RIRevuvu2));
    GUID appId = GUID_NULL;
    ASSERT_EQ(S_OK, ::CLSIDFromString(kAppId.c_str(), &appId));
    EXPECT_EQ(kAppId, GuidText(appId));  // the registry form
    EXPECT_EQ(kLibid, GuidText(LIBID_tavelstromLib));
}

TEST_F(RegistrationTest, PerMachineWritesEveryEntry) {
    ASSERT_EQ(0u, RegisterMachine(m_dll));
    ExpectClassEntries(HKEY_LOCAL_MACHINE, kMachineClasses, m_dll);
    ExpectNoClassEntries(HKEY_CURRENT_USER, kUserClasses);
    ExpectTypeLibEntries(m_dll);
}

TEST_F(RegistrationTest, BothProgIdsCreateTheControl) {
    ASSERT_EQ(0u, RegisterMachine(m_dll));
    for (const wchar_t* progId : {L"tavelstrom.RIRevuvu2", L"tavelstrom.RIRevuvu2.1"}) {
        SCOPED_TRACE(testing::Message() << std::wstring(progId).size());
        CLSID clsid = GUID_NULL;
        ASSERT_EQ(S_OK, ::CLSIDFromProgID(progId, &clsid));
        EXPECT_TRUE(::IsEqualCLSID(CLSID_RIRevuvu2, clsid));
        IRIRevuvu2* control = reinterpret_cast<IRIRevuvu2*>(static_cast<uintptr_t>(0xdeadbeef));
        ASSERT_EQ(S_OK, ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IRIRevuvu2,
                                           reinterpret_cast<void**>(&control)));
        ASSERT_NE(nullptr, control);
        // Late binding finds the type library through its registration.
        DISPID id = 0;
        LPOLESTR name = const_cast<LPOLESTR>(L"SamplesSend");
        EXPECT_EQ(S_OK, control->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id));
        EXPECT_EQ(36, id);
        EXPECT_EQ(0u, control->Release());
    }
}

TEST_F(RegistrationTest, UnregistrationKeepsTheParentKeys) {
    ASSERT_EQ(0u, RegisterMachine(m_dll));
    const bool otherKindRegistered = KeyExists(HKEY_CLASSES_ROOT, kLibKey + kOtherKind);
    ASSERT_EQ(0u, UnregisterMachine(m_dll));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID"));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"AppID"));
    ExpectNoClassEntries(HKEY_LOCAL_MACHINE, kMachineClasses);
    ExpectNoClassEntries(HKEY_CLASSES_ROOT, L"");
    // This architecture's library entry goes; the other architecture's, when
    // it is registered, stays, and with it the library's key.
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kLibKey + kOwnKind));
    EXPECT_EQ(otherKindRegistered, KeyExists(HKEY_CLASSES_ROOT, L"TypeLib\\" + kLibid));
    EXPECT_EQ(otherKindRegistered, KeyExists(HKEY_CLASSES_ROOT, kLibKey + kOtherKind));
    CLSID clsid = GUID_NULL;
    EXPECT_NE(S_OK, ::CLSIDFromProgID(L"tavelstrom.RIRevuvu2", &clsid));

    // A second unregistration finds nothing to remove but the type library.
    UnregisterMachine(m_dll);
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID"));
}

// ForceRemove on the class key: whatever stood below it goes at registration.
TEST_F(RegistrationTest, RegistrationReplacesTheClassKey) {
    ASSERT_EQ(0u, RegisterMachine(m_dll));
    const std::wstring stale = kMachineClasses + L"\\CLSID\\" + kClsid + L"\\LocalServer32";
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, stale.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr));
    ::RegCloseKey(key);
    ASSERT_EQ(0u, RegisterMachine(m_dll));
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, stale));
    ExpectClassEntries(HKEY_LOCAL_MACHINE, kMachineClasses, m_dll);
}

TEST_F(RegistrationTest, PerUserWritesUnderTheUsersClasses) {
    ASSERT_EQ(0u, UnregisterMachine(m_dll));
    ASSERT_EQ(0u, RegisterUser(m_dll));
    ExpectClassEntries(HKEY_CURRENT_USER, kUserClasses, m_dll);
    ExpectNoClassEntries(HKEY_LOCAL_MACHINE, kMachineClasses);
    // The type library is registered through the per-user function, which
    // Wine implements machine-wide; it is there either way.
    std::wstring value;
    EXPECT_TRUE(ReadString(HKEY_CLASSES_ROOT, kLibKey + kOwnKind, nullptr, value));
    EXPECT_EQ(m_dll, value);

    // Wine does not merge the user's classes into HKEY_CLASSES_ROOT, so a
    // per-user class cannot be created by ProgID here; the entries are the
    // contract.

    ASSERT_EQ(0u, UnregisterUser(m_dll));
    ExpectNoClassEntries(HKEY_CURRENT_USER, kUserClasses);
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kUserClasses + L"\\CLSID"));
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kUserClasses + L"\\AppID"));
}

// "user" is compared over five characters without regard to case: USER
// switches to per-user registration, users and an empty command line do not.
TEST_F(RegistrationTest, InstallCommandLineSelectsPerUser) {
    const struct {
        const wchar_t* install;
        const wchar_t* uninstall;
        bool perUser;
    } cases[] = {
        {L"/s /i:USER /n ", L"/s /u /i:USER /n ", true},
        {L"/s /i:uSeR /n ", L"/s /u /i:uSeR /n ", true},
        {L"/s /i:users /n ", L"/s /u /i:users /n ", false},
        {L"/s /i:use /n ", L"/s /u /i:use /n ", false},
        {L"/s /i /n ", L"/s /u /i /n ", false},
    };
    ASSERT_EQ(0u, UnregisterMachine(m_dll));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case #" << (&c - cases));
        ASSERT_EQ(0u, RunRegsvr32(c.install + Quoted(m_dll)));
        std::wstring path;
        EXPECT_EQ(c.perUser, ReadString(HKEY_CURRENT_USER, kUserClasses + L"\\CLSID\\" + kClsid + L"\\InprocServer32",
                                        nullptr, path));
        EXPECT_EQ(!c.perUser, ReadString(HKEY_LOCAL_MACHINE,
                                         kMachineClasses + L"\\CLSID\\" + kClsid + L"\\InprocServer32", nullptr, path));
        EXPECT_EQ(m_dll, path);
        ASSERT_EQ(0u, RunRegsvr32(c.uninstall + Quoted(m_dll)));
        ExpectNoClassEntries(HKEY_CURRENT_USER, kUserClasses);
        ExpectNoClassEntries(HKEY_LOCAL_MACHINE, kMachineClasses);
    }
}

// Called in this process: a null command line keeps per-machine registration,
// and the caller's thread locale comes back.
TEST_F(RegistrationTest, InstallWithoutCommandLineInProcess) {
    HMODULE module = ::LoadLibraryW(m_dll.c_str());
    ASSERT_NE(nullptr, module);
    using InstallFn = HRESULT(WINAPI*)(BOOL, LPCWSTR);
    using ServerFn = HRESULT(WINAPI*)();
    auto install =
        reinterpret_cast<InstallFn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, "DllInstall")));
    auto registerServer =
        reinterpret_cast<ServerFn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, "DllRegisterServer")));
    auto unregisterServer =
        reinterpret_cast<ServerFn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, "DllUnregisterServer")));
    ASSERT_TRUE(install && registerServer && unregisterServer);

    const LCID german = MAKELCID(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), SORT_DEFAULT);
    ASSERT_TRUE(::SetThreadLocale(german));
    EXPECT_EQ(S_OK, install(FALSE, nullptr));
    EXPECT_EQ(german, ::GetThreadLocale());
    ExpectNoClassEntries(HKEY_LOCAL_MACHINE, kMachineClasses);
    EXPECT_EQ(S_OK, install(TRUE, nullptr));
    EXPECT_EQ(german, ::GetThreadLocale());
    ExpectClassEntries(HKEY_LOCAL_MACHINE, kMachineClasses, m_dll);
    ExpectNoClassEntries(HKEY_CURRENT_USER, kUserClasses);

    EXPECT_EQ(S_OK, unregisterServer());
    EXPECT_EQ(german, ::GetThreadLocale());
    EXPECT_EQ(S_OK, registerServer());
    EXPECT_EQ(german, ::GetThreadLocale());
    ExpectClassEntries(HKEY_LOCAL_MACHINE, kMachineClasses, m_dll);
    ::FreeLibrary(module);
}

// A folder whose path would break a script if it were pasted into the text.
class AwkwardPathTest : public RegistrationTest {
protected:
    void SetUp() override {
        RegistrationTest::SetUp();
        m_dir = L"C:\\tavel test's \u00DCn\u00EFc\u00F8d\u00E9 {dir} %APPID%";
        m_copy = m_dir + L"\\tavelstrom.dll";
        ::CreateDirectoryW(m_dir.c_str(), nullptr);
        ASSERT_TRUE(::CopyFileW(m_dll.c_str(), m_copy.c_str(), FALSE)) << "error " << ::GetLastError();
    }
    void TearDown() override {
        UnregisterMachine(m_copy);
        RegistrationTest::TearDown();
        ::DeleteFileW(m_copy.c_str());
        ::RemoveDirectoryW(m_dir.c_str());
    }
    std::wstring m_dir;
    std::wstring m_copy;
};

TEST_F(AwkwardPathTest, RegistersExactlyLikeAPlainFolder) {
    ASSERT_EQ(0u, UnregisterMachine(m_dll));
    ASSERT_EQ(0u, RegisterMachine(m_copy));
    std::wstring value;
    ASSERT_TRUE(ReadString(HKEY_LOCAL_MACHINE, kMachineClasses + L"\\CLSID\\" + kClsid + L"\\InprocServer32", nullptr,
                           value));
    EXPECT_EQ(m_copy, value);
    // Every other entry as for the plain folder, and nothing besides them.
    ExpectClassEntries(HKEY_LOCAL_MACHINE, kMachineClasses, m_copy);
    ExpectNoClassEntries(HKEY_CURRENT_USER, kUserClasses);
    ExpectTypeLibEntries(m_copy);

    ASSERT_EQ(0u, UnregisterMachine(m_copy));
    ExpectNoClassEntries(HKEY_LOCAL_MACHINE, kMachineClasses);
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID"));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"AppID"));
}

}  // namespace
