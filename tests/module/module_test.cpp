// tavelstrom.dll as a file and as a loaded module: its exports and imports,
// its resources, and its class object with plain and aggregated creation and
// the unload accounting. The DLL is loaded with LoadLibrary and its exports
// are called directly.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "com/comptr.h"
#include "module/dll_path.h"
#include "tavelstrom.h"

using tavel::ComPtr;

namespace {

using DllCanUnloadNowFn = HRESULT(WINAPI*)();
using DllGetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);

// The detour through void (*)() keeps compilers from warning about a cast between unlike function
// types. A missing export comes back as null, which the caller has to check.
template <class Fn>
Fn Export(HMODULE module, const char* nameOrOrdinal) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, nameOrOrdinal)));
}

// Start value for out pointers. A null seen after a failed call was then written by that call.
void* const kJunk = reinterpret_cast<void*>(static_cast<uintptr_t>(0xdeadbeef));

// Loads the DLL for each test and calls it through its exports, so no class registration is
// needed. Whatever a test gets from the DLL must be released before TearDown frees the library.
// Local ComPtrs see to that, as they end with the test body.
class LoadedModule : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = tavel_test::TavelstromDllPath();
        m_module = ::LoadLibraryW(m_path.c_str());
        // A fatal failure here skips the test body, but TearDown still runs, hence its check for
        // null.
        ASSERT_NE(nullptr, m_module) << "cannot load tavelstrom.dll, error " << ::GetLastError();
        m_canUnload = Export<DllCanUnloadNowFn>(m_module, "DllCanUnloadNow");
        m_getClassObject = Export<DllGetClassObjectFn>(m_module, "DllGetClassObject");
        ASSERT_NE(nullptr, m_canUnload);
        ASSERT_NE(nullptr, m_getClassObject);
    }
    void TearDown() override {
        if (m_module) ::FreeLibrary(m_module);
    }

    // A module handle is the address at which the image is mapped, so the relative addresses in
    // the PE headers can be added to it directly.
    const BYTE* Base() const { return reinterpret_cast<const BYTE*>(m_module); }
    const IMAGE_NT_HEADERS* NtHeaders() const {
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(Base());
        return reinterpret_cast<const IMAGE_NT_HEADERS*>(Base() + dos->e_lfanew);
    }
    const IMAGE_DATA_DIRECTORY& Directory(int index) const {
        return NtHeaders()->OptionalHeader.DataDirectory[index];
    }

    // The check is not fatal because the method returns a value, so the result is empty after a
    // failure.
    ComPtr<IClassFactory> Factory() {
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(S_OK, m_getClassObject(CLSID_RIRevuvu2, IID_IClassFactory, factory.PutVoid()));
        return factory;
    }

    // Kept for VersionBlock, which reads the version data through the file's path and not through
    // the module handle.
    std::wstring m_path;
    HMODULE m_module = nullptr;
    DllCanUnloadNowFn m_canUnload = nullptr;
    DllGetClassObjectFn m_getClassObject = nullptr;
};

// ---------------------------------------------------------------- exports and imports
TEST_F(LoadedModule, ExportsExactlyTheFiveEntryPointsWithTheirOrdinals) {
    const IMAGE_DATA_DIRECTORY& dir = Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    ASSERT_NE(0u, dir.VirtualAddress);
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(Base() + dir.VirtualAddress);
    EXPECT_EQ(1u, exports->Base);
    // The exact counts make an additional export fail the test, with or without a name.
    ASSERT_EQ(5u, exports->NumberOfFunctions);
    ASSERT_EQ(5u, exports->NumberOfNames);
    EXPECT_STREQ("tavelstrom.dll", reinterpret_cast<const char*>(Base() + exports->Name));

    // The two arrays run in parallel. The ordinal array holds indexes from 0, and adding Base
    // gives the public ordinal: index 0 with Base 1 is ordinal 1.
    const auto* names = reinterpret_cast<const DWORD*>(Base() + exports->AddressOfNames);
    const auto* ordinals = reinterpret_cast<const WORD*>(Base() + exports->AddressOfNameOrdinals);
    std::map<std::string, DWORD> byName;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        byName[reinterpret_cast<const char*>(Base() + names[i])] = ordinals[i] + exports->Base;
    const std::map<std::string, DWORD> expected = {
        {"DllCanUnloadNow", 1}, {"DllGetClassObject", 2}, {"DllInstall", 3},
        {"DllRegisterServer", 4}, {"DllUnregisterServer", 5},
    };
    EXPECT_EQ(expected, byName);
    for (const auto& e : expected) {
        // Callers may bind by number, so both kinds of lookup must lead to the same function.
        FARPROC byOrdinal = ::GetProcAddress(m_module, MAKEINTRESOURCEA(e.second));
        EXPECT_NE(nullptr, byOrdinal) << e.first;
        EXPECT_EQ(::GetProcAddress(m_module, e.first.c_str()), byOrdinal) << e.first;
    }
}

TEST_F(LoadedModule, ImportsOnlySystemLibraries) {
    const IMAGE_DATA_DIRECTORY& dir = Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_NE(0u, dir.VirtualAddress);
    wchar_t system[MAX_PATH];
    ASSERT_NE(0u, ::GetSystemDirectoryW(system, MAX_PATH));
    int count = 0;
    // The descriptor array has no count. An entry whose Name is 0 ends it.
    for (const auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(Base() + dir.VirtualAddress); d->Name; ++d) {
        const std::string name = reinterpret_cast<const char*>(Base() + d->Name);
        ++count;
        // Import names may be stored in any case, so they are searched in lower case. tolower
        // needs the unsigned char cast because a negative char is outside its range.
        std::string lower;
        for (char c : name) lower.push_back(static_cast<char>(tolower(static_cast<unsigned char>(c))));
        // The compiler's runtime must be linked into the DLL, or it would not load on a machine
        // without those libraries.
        EXPECT_EQ(std::string::npos, lower.find("libgcc")) << name;
        EXPECT_EQ(std::string::npos, lower.find("libstdc++")) << name;
        EXPECT_EQ(std::string::npos, lower.find("pthread")) << name;
        // A system library is found in the system folder.
        std::wstring file = std::wstring(system) + L"\\" + std::wstring(name.begin(), name.end());
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(file.c_str())) << name;
    }
    // Without this, an empty import table would pass, since the loop would check nothing.
    EXPECT_GT(count, 0);
}

// ---------------------------------------------------------------- resources
class ResourceTest : public LoadedModule {
protected:
    // A missing resource gives a marker text instead of an empty string, so that failed content
    // checks can show it. The copy goes by the resource size and keeps zero bytes. Nothing is
    // freed, as the data is part of the loaded module.
    std::string Bytes(const wchar_t* type, const wchar_t* name, WORD language) {
        HRSRC info = ::FindResourceExW(m_module, type, name, language);
        if (!info) return std::string("<missing>");
        HGLOBAL h = ::LoadResource(m_module, info);
        const char* p = static_cast<const char*>(::LockResource(h));
        return std::string(p, ::SizeofResource(m_module, info));
    }
    bool Has(const wchar_t* type, const wchar_t* name, WORD language) {
        return ::FindResourceExW(m_module, type, name, language) != nullptr;
    }
};

// These are language IDs 0x0409 and 0x0419. The first one comes back in the version block's
// translation and string keys.
constexpr WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr WORD kRussian = MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT);

TEST_F(ResourceTest, TypeLibraryAndScriptsInTheirLanguages) {
    const std::string tlb = Bytes(L"TYPELIB", MAKEINTRESOURCEW(1), kEnglishUs);
    ASSERT_GT(tlb.size(), 4u);
    // A compiled type library starts with this signature, so the check tells real content from
    // some other resource under the same name.
    EXPECT_EQ("MSFT", tlb.substr(0, 4));

    // Each script is looked up in both languages, which catches one that was compiled under the
    // wrong language.
    EXPECT_TRUE(Has(L"REGISTRY", MAKEINTRESOURCEW(101), kEnglishUs));
    EXPECT_FALSE(Has(L"REGISTRY", MAKEINTRESOURCEW(101), kRussian));
    EXPECT_TRUE(Has(L"REGISTRY", MAKEINTRESOURCEW(102), kRussian));
    EXPECT_FALSE(Has(L"REGISTRY", MAKEINTRESOURCEW(102), kEnglishUs));
    // The scripts name the replacements, never a path.
    EXPECT_NE(std::string::npos, Bytes(L"REGISTRY", MAKEINTRESOURCEW(101), kEnglishUs).find("%APPID%"));
    // The search is for single-byte text, so the script has to be stored that way and not as
    // UTF-16. The quotes belong to the match: the replacement must stand inside them.
    EXPECT_NE(std::string::npos, Bytes(L"REGISTRY", MAKEINTRESOURCEW(102), kRussian).find("'%MODULE%'"));
}

TEST_F(ResourceTest, NameStringAndManifest) {
    // String 100 is in block 100 / 16 + 1, English (United States).
    EXPECT_TRUE(Has(RT_STRING, MAKEINTRESOURCEW(100 / 16 + 1), kEnglishUs));
    wchar_t text[64] = L"junk";
    // LoadStringW returns the length without the terminator, and the name has ten characters. The
    // junk start text shows whether the buffer was written.
    ASSERT_EQ(10, ::LoadStringW(m_module, 100, text, 64));
    EXPECT_STREQ(L"tavelstrom", text);

    // ID 2 is the one Windows uses for the manifest of a DLL; an executable has 1.
    const std::string manifest = Bytes(RT_MANIFEST, MAKEINTRESOURCEW(2), kEnglishUs);
    EXPECT_NE(std::string::npos, manifest.find("level=\"asInvoker\"")) << manifest;
    EXPECT_NE(std::string::npos, manifest.find("uiAccess=\"false\"")) << manifest;
}

TEST_F(ResourceTest, VersionBlock) {
    EXPECT_TRUE(Has(RT_VERSION, MAKEINTRESOURCEW(1), kEnglishUs));
    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(m_path.c_str(), &handle);
    ASSERT_GT(size, 0u);
    // The pointers that VerQueryValueW returns point into this buffer, so it has to outlive them
    // all.
    std::vector<BYTE> data(size);
    ASSERT_TRUE(::GetFileVersionInfoW(m_path.c_str(), 0, size, data.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(VS_FFI_SIGNATURE, fixed->dwSignature);
    EXPECT_EQ(MAKELONG(1, 2), fixed->dwFileVersionMS);    // 2.1
    EXPECT_EQ(MAKELONG(664, 1), fixed->dwFileVersionLS);  // .1.664
    EXPECT_EQ(MAKELONG(1, 2), fixed->dwProductVersionMS);
    EXPECT_EQ(MAKELONG(664, 1), fixed->dwProductVersionLS);
    EXPECT_EQ(0u, fixed->dwFileFlags & fixed->dwFileFlagsMask);
    EXPECT_EQ(static_cast<DWORD>(VOS__WINDOWS32), fixed->dwFileOS);
    EXPECT_EQ(static_cast<DWORD>(VFT_DLL), fixed->dwFileType);

    WORD* translation = nullptr;
    ASSERT_TRUE(::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                                 &length));
    // Four bytes are one pair of language and code page. 0x0409 and 1200, which is 0x04B0, written
    // as hex digits form the key 040904B0 in the string queries below.
    ASSERT_EQ(4u, length);
    EXPECT_EQ(0x0409, translation[0]);
    EXPECT_EQ(1200, translation[1]);

    const struct {
        const wchar_t* key;
        const wchar_t* value;
    } strings[] = {
        {L"FileDescription", L"tavelstrom ActiveX DLL"}, {L"ProductName", L"tavelstrom ActiveX DLL"},
        {L"InternalName", L"tavelstrom ActiveX DLL"},    {L"OriginalFilename", L"tavelstrom.dll"},
        {L"FileVersion", L"2,1,1,664"},                  {L"ProductVersion", L"2,1,1,664"},
    };
    for (const auto& s : strings) {
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + s.key;
        wchar_t* value = nullptr;
        ASSERT_TRUE(::VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
            << std::string(query.begin(), query.end());
        EXPECT_STREQ(s.value, value);
    }
}

// ---------------------------------------------------------------- class object
TEST_F(LoadedModule, ClassObjectOnlyForTheControlsClass) {
    void* p = kJunk;
    // An interface ID passed as the class ID: a valid GUID, but no class of this DLL.
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, m_getClassObject(IID_IRIRevuvu2, IID_IClassFactory, &p));
    EXPECT_EQ(nullptr, p);
    p = kJunk;
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, m_getClassObject(GUID_NULL, IID_IUnknown, &p));
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(E_POINTER, m_getClassObject(CLSID_RIRevuvu2, IID_IClassFactory, nullptr));
    // Both arguments are bad here. E_POINTER shows that the null pointer is reported ahead of the
    // unknown class.
    EXPECT_EQ(E_POINTER, m_getClassObject(GUID_NULL, IID_IClassFactory, nullptr));
    p = kJunk;
    // The class is right this time, so the refusal comes from the class object, which has no
    // IDispatch.
    EXPECT_EQ(E_NOINTERFACE, m_getClassObject(CLSID_RIRevuvu2, IID_IDispatch, &p));
    EXPECT_EQ(nullptr, p);
    // None of the refused requests may leave a reference or lock counted.
    EXPECT_EQ(S_OK, m_canUnload());
}

TEST_F(LoadedModule, OneClassObjectForEveryRequest) {
    ComPtr<IClassFactory> first = Factory();
    ComPtr<IUnknown> second;
    ASSERT_EQ(S_OK, m_getClassObject(CLSID_RIRevuvu2, IID_IUnknown, second.PutVoid()));
    ASSERT_TRUE(first && second);
    // COM identity is decided by comparing IUnknown pointers, as two interfaces of one object may
    // have different addresses. Both references are held at the same time, so equal pointers
    // cannot come from reused memory.
    ComPtr<IUnknown> firstUnknown;
    ASSERT_EQ(S_OK, first->QueryInterface(IID_IUnknown, firstUnknown.PutVoid()));
    EXPECT_EQ(firstUnknown.Get(), second.Get());
}

TEST_F(LoadedModule, PlainCreation) {
    ComPtr<IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, IID_IRIRevuvu2, nullptr));
    void* p = kJunk;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IRIRevuvu2, &p));
    ASSERT_NE(nullptr, p);
    auto* control = static_cast<IRIRevuvu2*>(p);
    // Starting from 0 shows that 44100 comes from the control, as its value right after creation.
    LONG rate = 0;
    EXPECT_EQ(S_OK, control->get_SampleRate(&rate));
    EXPECT_EQ(44100, rate);
    // The creator's reference is the only one, so this Release destroys the control.
    EXPECT_EQ(0u, control->Release());
}

// A minimal controlling object: answers IUnknown itself and everything else
// through the inner unknown, and counts its references.
class Outer final : public IUnknown {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // IUnknown is not passed on, so the aggregate has one identity, that of the outer object.
        if (::IsEqualIID(riid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        // No AddRef here: the interface handed out counts on the outer object already, through its
        // own delegated AddRef.
        return m_inner ? m_inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(++m_refs); }
    // The count is for checking alone and destroys nothing, as the tests keep the object on the
    // stack. It starts at 1 for the test's own reference.
    STDMETHOD_(ULONG, Release)() override { return static_cast<ULONG>(--m_refs); }

    // A plain pointer. The test that sets it owns the reference and releases it by hand.
    IUnknown* m_inner = nullptr;
    LONG m_refs = 1;
};

TEST_F(LoadedModule, AggregationNeedsIUnknown) {
    ComPtr<IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    Outer outer;
    void* p = kJunk;
    // The outer object needs the inner object's own IUnknown to control its lifetime. A request
    // for any other interface at creation must therefore be refused.
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(&outer, IID_IRIRevuvu2, &p));
    EXPECT_EQ(nullptr, p);
    p = kJunk;
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(&outer, IID_IDispatch, &p));
    EXPECT_EQ(nullptr, p);
    // A refused creation must give back any reference it took on the outer object.
    EXPECT_EQ(1, outer.m_refs);
}

TEST_F(LoadedModule, AggregatedInstanceDelegatesToTheOuterObject) {
    ComPtr<IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    Outer outer;
    void* p = kJunk;
    ASSERT_EQ(S_OK, factory->CreateInstance(&outer, IID_IUnknown, &p));
    ASSERT_NE(nullptr, p);
    // This unknown keeps the inner object's own count and does not delegate. Until it is set,
    // Outer answers E_NOINTERFACE for everything except IUnknown.
    outer.m_inner = static_cast<IUnknown*>(p);
    EXPECT_EQ(1, outer.m_refs);  // the inner object holds no reference to its outer

    // The inner unknown answers IUnknown with itself.
    IUnknown* innerAgain = nullptr;
    ASSERT_EQ(S_OK, outer.m_inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&innerAgain)));
    EXPECT_EQ(outer.m_inner, innerAgain);
    // Goes to the inner object's own count and balances the QueryInterface above. The outer count
    // stays at 1.
    innerAgain->Release();

    IRIRevuvu2* control = nullptr;
    ASSERT_EQ(S_OK, outer.m_inner->QueryInterface(IID_IRIRevuvu2, reinterpret_cast<void**>(&control)));
    ASSERT_NE(nullptr, control);
    EXPECT_EQ(2, outer.m_refs);  // the interface's reference belongs to the outer object

    IUnknown* identity = nullptr;
    // The control passes the query to Outer, which answers with itself. The count is then 3: one
    // for the test, one for control and one for identity.
    ASSERT_EQ(S_OK, control->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
    EXPECT_EQ(static_cast<IUnknown*>(&outer), identity);
    EXPECT_EQ(3, outer.m_refs);
    identity->Release();

    LONG rate = 0;
    EXPECT_EQ(S_OK, control->get_SampleRate(&rate));
    EXPECT_EQ(44100, rate);
    // Also delegated: it lowers the outer count back to 1 and leaves the inner object alive.
    control->Release();
    EXPECT_EQ(1, outer.m_refs);

    EXPECT_EQ(S_FALSE, m_canUnload());
    factory.Reset();
    EXPECT_EQ(S_FALSE, m_canUnload());  // the aggregate is still alive
    // Undelegated, so this is the inner object's last reference and destroys it.
    EXPECT_EQ(0u, outer.m_inner->Release());
    // Cleared so that Outer cannot forward a query to the destroyed object.
    outer.m_inner = nullptr;
    EXPECT_EQ(S_OK, m_canUnload());
}

// ---------------------------------------------------------------- unloading
TEST_F(LoadedModule, CanUnloadOnlyWhenNothingIsHeld) {
    // The starting point for the rest: each step below must bring the module back to S_OK before
    // the next one begins.
    EXPECT_EQ(S_OK, m_canUnload());

    // A client reference to the class object.
    ComPtr<IClassFactory> factory = Factory();
    ASSERT_TRUE(factory);
    EXPECT_EQ(S_FALSE, m_canUnload());
    factory.Reset();
    EXPECT_EQ(S_OK, m_canUnload());

    // A LockServer lock outlives the class object reference.
    factory = Factory();
    ASSERT_TRUE(factory);
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    factory.Reset();
    EXPECT_EQ(S_FALSE, m_canUnload());
    // The lock belongs to the module and not to one reference, so a class object fetched later can
    // undo it.
    factory = Factory();
    EXPECT_EQ(S_OK, factory->LockServer(FALSE));
    factory.Reset();
    EXPECT_EQ(S_OK, m_canUnload());

    // A live object.
    factory = Factory();
    IRIRevuvu2* control = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IRIRevuvu2, reinterpret_cast<void**>(&control)));
    // With the class object released first, the control alone is what keeps the module loaded.
    factory.Reset();
    EXPECT_EQ(S_FALSE, m_canUnload());
    EXPECT_EQ(0u, control->Release());
    EXPECT_EQ(S_OK, m_canUnload());
}

}  // namespace
