// tavelmedia.dll as the system sees it: classes created through COM by CLSID,
// the registry entries that regsvr32 wrote, the registered type library, the
// exports, and what registration writes and removes.
#include <gtest/gtest.h>

#include "media_interfaces.h"

#include <oleauto.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "com/comptr.h"
#include "medialib/library_ids.h"
#include "module/registry_util.h"
#include "tavelmedia.h"

using tavel::ComPtr;
using namespace tavel_test;
namespace media = tavel::media;

namespace {

// Drives the registered DLL from the client's side: through COM, the registry, its exports and
// regsvr32. Classes() is the shared table of classes, ProgIDs and interfaces that the per-class
// checks loop over. The fixture initialises COM around each test, and the DLL must already be
// registered for the machine, because RegisteredPath takes its location from there. Tests that
// change the registration write it again before they end, since the others depend on it. The
// per-user fixture does that repair in its teardown.
class MediaServer : public ::testing::Test {
protected:
    // S_FALSE, for a thread where COM is already initialised, counts as success too and needs the
    // same CoUninitialize call in TearDown.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { ::CoUninitialize(); }
};

// Cuts each wide character to one byte. That is enough for GUIDs and ProgIDs, and the result goes
// only into failure messages and traces, never into a comparison.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

struct ClassRow {
    const char* name;
    const CLSID* clsid;
    const wchar_t* progId;
    const wchar_t* currentProgId;
    // The interfaces the class must answer to, in the order of its type library entry. The first
    // must be the default interface, and the export test creates objects by it.
    std::vector<const IID*> answers;
};

std::vector<ClassRow> Classes() {
    return {
        {"AudioFormat", &kClsidAudioFormat, media::kProgIdAudioFormat, media::kProgIdAudioFormatCurrent,
         {&IID_IAudioFormat, &IID_IAudioFormatInfo, &IID_IScriptAudioFormat}},
        {"DataBlock", &kClsidDataBlock, media::kProgIdDataBlock, media::kProgIdDataBlockCurrent,
         {&IID_IDataBlock, &IID_IDataBlockWriter, &IID_IScriptDataBlock}},
        {"FormatConverter", &kClsidFormatConverter, media::kProgIdFormatConverter,
         media::kProgIdFormatConverterCurrent, {&IID_IFormatConverter}},
        {"WaveReader", &kClsidWaveReader, media::kProgIdWaveReader, media::kProgIdWaveReaderCurrent,
         {&IID_IWaveReader}},
    };
}

// The other half of the creation test: whatever a row does not list must be refused, so DataBlock
// answers three of these eight and returns E_NOINTERFACE for five. An interface added to the
// library belongs here as well as in its class's row.
const IID* const kAllInterfaces[] = {&IID_IAudioFormat, &IID_IAudioFormatInfo, &IID_IDataBlock,
                                     &IID_IDataBlockWriter, &IID_IFormatConverter, &IID_IWaveReader,
                                     &IID_IScriptAudioFormat, &IID_IScriptDataBlock};

// The registered module's path, as InprocServer32 names it.
std::wstring RegisteredPath() {
    // One class is enough, because all classes share a DLL. A missing value comes back as a marker
    // text, which callers can test for.
    return StringValue(HKEY_CLASSES_ROOT, L"CLSID\\" + GuidText(kClsidAudioFormat) + L"\\InprocServer32");
}

template <class F>
F* Export(HMODULE module, const char* name) {
    // GetProcAddress returns a generic function pointer; F has to carry the WINAPI convention
    // itself, because the cast checks nothing. A missing export stays null for the caller to
    // assert.
    return reinterpret_cast<F*>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace

TEST_F(MediaServer, EachClassIsCreatedByClsidWithItsInterfaces) {
    for (const ClassRow& row : Classes()) {
        SCOPED_TRACE(row.name);
        IUnknown* object = reinterpret_cast<IUnknown*>(0xdeadbeef);
        ASSERT_EQ(::CoCreateInstance(*row.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                     reinterpret_cast<void**>(&object)),
                  S_OK);
        ASSERT_NE(object, nullptr);
        for (const IID* iid : kAllInterfaces) {
            bool expected = false;
            for (const IID* a : row.answers) expected = expected || IsEqualIID(*a, *iid);
            // The junk pointer proves that a refusal stores null, as COM requires, and does not
            // leave the variable alone.
            void* p = reinterpret_cast<void*>(0xdeadbeef);
            const HRESULT hr = object->QueryInterface(*iid, &p);
            EXPECT_EQ(hr, expected ? S_OK : E_NOINTERFACE) << Narrow(GuidText(*iid));
            if (SUCCEEDED(hr)) {
                // COM identity: whichever interface is asked, IID_IUnknown must yield the same
                // pointer. Objects made of several interface bases break this when each base hands
                // out itself.
                ComPtr<IUnknown> identity;
                EXPECT_EQ(static_cast<IUnknown*>(p)->QueryInterface(IID_IUnknown, identity.PutVoid()), S_OK);
                EXPECT_EQ(identity.Get(), object);
                static_cast<IUnknown*>(p)->Release();
            } else {
                EXPECT_EQ(p, nullptr);
            }
        }
        // The creation reference is the last one, so a count above 0 means one of the queries took
        // a reference too many.
        EXPECT_EQ(object->Release(), 0u);
    }
}

// The control's use in one go: a converter and a format object made through
// COM, a block filled by the host, converted into the format object's format.
TEST_F(MediaServer, ObjectsMadeThroughComWorkTogether) {
    ComPtr<IFormatConverter> converter;
    ComPtr<IAudioFormat> format;
    ComPtr<IDataBlockWriter> writer;
    ASSERT_EQ(::CoCreateInstance(kClsidFormatConverter, nullptr, CLSCTX_INPROC_SERVER, IID_IFormatConverter,
                                 converter.PutVoid()),
              S_OK);
    ASSERT_EQ(::CoCreateInstance(kClsidAudioFormat, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioFormat, format.PutVoid()),
              S_OK);
    ASSERT_EQ(::CoCreateInstance(kClsidDataBlock, nullptr, CLSCTX_INPROC_SERVER, IID_IDataBlockWriter,
                                 writer.PutVoid()),
              S_OK);
    ASSERT_EQ(converter->SetOutputFormat(format.Get()), S_OK);  // the default: 44100 Hz stereo 16-bit
    BYTE record[18] = {3, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x20, 0x62, 0x05, 0, 8, 0, 32, 0, 0, 0};  // float stereo 44100
    ASSERT_EQ(writer->SetWaveFormat(record), S_OK);
    const float samples[4] = {0.5f, -0.5f, 2.0f, -2.0f};
    ASSERT_EQ(writer->SetData(reinterpret_cast<BYTE*>(const_cast<float*>(samples)), sizeof samples), S_OK);
    ComPtr<IDataBlock> block;
    ASSERT_EQ(writer.As(block), S_OK);
    ASSERT_EQ(converter->ProcessInput(0, block.Get()), S_OK);
    ComPtr<IUnknown> out;
    ASSERT_EQ(converter->GetOutput(out.Put()), S_OK);
    ComPtr<IDataBlock> outBlock;
    ASSERT_EQ(out.As(outBlock), S_OK);
    BYTE* buffer = nullptr;
    LONG size = 0;
    ASSERT_EQ(outBlock->GetBuffer(&buffer), S_OK);
    ASSERT_EQ(outBlock->GetSize(&size), S_OK);
    // Both formats run at 44100 Hz, so two frames go in and two come out: 2 frames of 2 channels
    // at 2 bytes.
    ASSERT_EQ(size, 8);
    // Full scale is 32768: 0.5 becomes 16384, while 2.0 and -2.0 are clipped to the ends of the
    // 16-bit range and do not wrap.
    const int16_t expected[4] = {16384, -16384, 32767, -32768};
    EXPECT_EQ(std::memcmp(buffer, expected, 8), 0);
}

TEST_F(MediaServer, RegistryEntriesNameTheLoadedDll) {
    ComPtr<IUnknown> object;
    ASSERT_EQ(::CoCreateInstance(kClsidAudioFormat, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.PutVoid()),
              S_OK);
    HMODULE loaded = ::GetModuleHandleW(L"tavelmedia.dll");
    ASSERT_NE(loaded, nullptr) << "the object did not come from tavelmedia.dll";
    wchar_t loadedPath[MAX_PATH * 4];
    ASSERT_GT(::GetModuleFileNameW(loaded, loadedPath, MAX_PATH * 4), 0u);

    const std::wstring libid = GuidText(media::kLibidTavelMedia);
    for (const ClassRow& row : Classes()) {
        SCOPED_TRACE(row.name);
        const std::wstring clsid = GuidText(*row.clsid);
        const std::wstring key = L"CLSID\\" + clsid;
        const std::wstring server = StringValue(HKEY_CLASSES_ROOT, key + L"\\InprocServer32");
        // Windows paths ignore case, and the registry and the loader may spell the same path
        // differently.
        EXPECT_EQ(::CompareStringOrdinal(server.c_str(), -1, loadedPath, -1, TRUE), CSTR_EQUAL)
            << Narrow(server) << " vs " << Narrow(loadedPath);
        // Both lets COM create the object directly in the caller's apartment, single-threaded or
        // not, with no proxy between.
        EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, key + L"\\InprocServer32", L"ThreadingModel"), L"Both");
        EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, key + L"\\ProgID"), row.progId);
        EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, key + L"\\VersionIndependentProgID"), row.currentProgId);
        EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, key + L"\\TypeLib"), libid);
        EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, std::wstring(row.progId) + L"\\CLSID"), clsid);
        EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, std::wstring(row.currentProgId) + L"\\CLSID"), clsid);
        EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, std::wstring(row.currentProgId) + L"\\CurVer"), row.progId);
        for (const wchar_t* progId : {row.progId, row.currentProgId}) {
            CLSID found = {};
            EXPECT_EQ(::CLSIDFromProgID(progId, &found), S_OK);
            EXPECT_TRUE(IsEqualCLSID(found, *row.clsid)) << Narrow(progId);
        }
    }
}

// What the type library must say about one interface. Callers reach a method by its slot, so the
// order of the names matters as much as their presence.
struct InterfaceRow {
    const IID* iid;
    const char* name;
    std::vector<std::wstring> methods;  // in virtual-table order after IUnknown's three
};

// The registered type library is the DLL's own, under the GUID the code
// names, and describes the five interfaces and the three classes.
TEST_F(MediaServer, TypeLibraryDescribesInterfacesAndClasses) {
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(::LoadRegTypeLib(media::kLibidTavelMedia, 1, 0, 0, lib.Put()), S_OK);
    TLIBATTR* attr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
    EXPECT_TRUE(IsEqualGUID(attr->guid, media::kLibidTavelMedia)) << Narrow(GuidText(attr->guid));
    EXPECT_EQ(attr->wMajorVerNum, 1);
    EXPECT_EQ(attr->wMinorVerNum, 0);
    lib->ReleaseTLibAttr(attr);

    const InterfaceRow interfaces[] = {
        {&IID_IAudioFormat, "IAudioFormat",
         {L"GetObject", L"GetWaveFormat", L"SetWaveFormat", L"GetChannels", L"GetSampleRate", L"GetBitsPerSample",
          L"GetChannelMask", L"SetChannelMask"}},
        {&IID_IAudioFormatInfo, "IAudioFormatInfo",
         {L"GetChannels", L"GetSampleRate", L"GetBitsPerSample", L"GetChannelMask"}},
        {&IID_IDataBlock, "IDataBlock", {L"GetBuffer", L"GetSize", L"GetFormat"}},
        {&IID_IDataBlockWriter, "IDataBlockWriter", {L"SetWaveFormat", L"SetData"}},
        {&IID_IFormatConverter, "IFormatConverter", {L"Reset", L"ProcessInput", L"GetOutput", L"SetOutputFormat"}},
    };
    for (const InterfaceRow& row : interfaces) {
        SCOPED_TRACE(row.name);
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(lib->GetTypeInfoOfGuid(*row.iid, info.Put()), S_OK);
        TYPEATTR* ta = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&ta), S_OK);
        EXPECT_EQ(ta->typekind, TKIND_INTERFACE);
        // cFuncs counts an interface's own methods only, while the table size includes the three
        // inherited from IUnknown: IAudioFormat has 8 functions and, with 8-byte pointers, a table
        // of 11 x 8 = 88 bytes.
        EXPECT_EQ(ta->cFuncs, static_cast<WORD>(row.methods.size()));
        EXPECT_EQ(ta->cbSizeVft, (3 + row.methods.size()) * sizeof(void*));
        info->ReleaseTypeAttr(ta);
        for (size_t i = 0; i < row.methods.size(); ++i) {
            FUNCDESC* fd = nullptr;
            ASSERT_EQ(info->GetFuncDesc(static_cast<UINT>(i), &fd), S_OK);
            BSTR name = nullptr;
            UINT count = 0;
            EXPECT_EQ(info->GetNames(fd->memid, &name, 1, &count), S_OK);
            EXPECT_EQ(std::wstring(name ? name : L""), row.methods[i]);
            // The byte offset of the slot: the first method after IUnknown sits at 3 x 8 = 24 in a
            // 64-bit build and at 3 x 4 = 12 in a 32-bit one. A method moved or inserted shifts
            // the offsets and breaks clients already compiled.
            EXPECT_EQ(fd->oVft, static_cast<SHORT>((3 + i) * sizeof(void*)));
            ::SysFreeString(name);
            info->ReleaseFuncDesc(fd);
        }
    }

    for (const ClassRow& row : Classes()) {
        SCOPED_TRACE(row.name);
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(lib->GetTypeInfoOfGuid(*row.clsid, info.Put()), S_OK);
        TYPEATTR* ta = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&ta), S_OK);
        EXPECT_EQ(ta->typekind, TKIND_COCLASS);
        ASSERT_EQ(ta->cImplTypes, static_cast<WORD>(row.answers.size()));
        EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FCANCREATE);
        info->ReleaseTypeAttr(ta);
        for (UINT i = 0; i < row.answers.size(); ++i) {
            HREFTYPE ref = 0;
            // A class entry only refers to its interfaces, so each takes two steps: the index
            // gives a reference handle, and the handle gives the type description with the IID.
            ASSERT_EQ(info->GetRefTypeOfImplType(i, &ref), S_OK);
            ComPtr<ITypeInfo> impl;
            ASSERT_EQ(info->GetRefTypeInfo(ref, impl.Put()), S_OK);
            TYPEATTR* ia = nullptr;
            ASSERT_EQ(impl->GetTypeAttr(&ia), S_OK);
            EXPECT_TRUE(IsEqualIID(ia->guid, *row.answers[i])) << i;
            impl->ReleaseTypeAttr(ia);
            INT flags = 0;
            ASSERT_EQ(info->GetImplTypeFlags(i, &flags), S_OK);
            // Exactly the first interface carries the default flag, the one that clients get when
            // they name only the class.
            EXPECT_EQ((flags & IMPLTYPEFLAG_FDEFAULT) != 0, i == 0);
        }
    }
}

// The four exports, the class objects behind them, and unload accounting.
TEST_F(MediaServer, ExportsClassObjectsAndUnloadAccounting) {
    const std::wstring path = RegisteredPath();
    // The test's own load reference keeps the exports callable even when no COM object holds the
    // DLL.
    HMODULE module = ::LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr) << Narrow(path);
    using CanUnload = HRESULT WINAPI();
    using GetClassObject = HRESULT WINAPI(REFCLSID, REFIID, void**);
    auto* canUnload = Export<CanUnload>(module, "DllCanUnloadNow");
    auto* getClassObject = Export<GetClassObject>(module, "DllGetClassObject");
    ASSERT_NE(canUnload, nullptr);
    ASSERT_NE(getClassObject, nullptr);
    EXPECT_NE(Export<CanUnload>(module, "DllRegisterServer"), nullptr);
    EXPECT_NE(Export<CanUnload>(module, "DllUnregisterServer"), nullptr);

    // The starting point is a count of zero, so an object leaked by an earlier test in this
    // process would fail here.
    EXPECT_EQ(canUnload(), S_OK);
    void* p = reinterpret_cast<void*>(0xdeadbeef);
    EXPECT_EQ(getClassObject(IID_IFormatConverter, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(getClassObject(kClsidDataBlock, IID_IClassFactory, nullptr), E_POINTER);

    for (const ClassRow& row : Classes()) {
        SCOPED_TRACE(row.name);
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(getClassObject(*row.clsid, IID_IClassFactory, factory.PutVoid()), S_OK);
        EXPECT_EQ(canUnload(), S_FALSE) << "a client holds the class object";

        ComPtr<IUnknown> object;
        ASSERT_EQ(factory->CreateInstance(nullptr, *row.answers[0], object.PutVoid()), S_OK);
        // With the class object gone, the next S_FALSE can come only from the object itself.
        factory.Reset();
        EXPECT_EQ(canUnload(), S_FALSE) << "an object lives";

        // An outer object may only ask for IUnknown.
        ASSERT_EQ(getClassObject(*row.clsid, IID_IClassFactory, factory.PutVoid()), S_OK);
        void* agg = reinterpret_cast<void*>(0xdeadbeef);
        EXPECT_EQ(factory->CreateInstance(object.Get(), *row.answers[0], &agg), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(agg, nullptr);
        factory.Reset();
        EXPECT_EQ(object.Detach()->Release(), 0u);
        // Back to zero after each class, the refused aggregation included, so the next row starts
        // from zero and a leak is reported under the class that caused it.
        EXPECT_EQ(canUnload(), S_OK);
    }
    ::FreeLibrary(module);
}

// What DllRegisterServer writes and DllUnregisterServer removes, observed in a
// private key that stands in for HKEY_CLASSES_ROOT in this process. The
// machine-wide registration is written again at the end either way.
TEST_F(MediaServer, RegisterAndUnregisterWriteAndRemoveEveryEntry) {
    const std::wstring path = RegisteredPath();
    ASSERT_NE(path, L"<missing>");
    HMODULE module = ::LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr);
    using Entry = HRESULT WINAPI();
    auto* reg = Export<Entry>(module, "DllRegisterServer");
    auto* unreg = Export<Entry>(module, "DllUnregisterServer");
    ASSERT_TRUE(reg && unreg);

    // The process ID keeps test processes that run at the same time out of each other's key.
    const std::wstring scratch = L"Software\\tavelmedia-test-" + std::to_wstring(::GetCurrentProcessId());
    HKEY root = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, scratch.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root,
                                nullptr),
              ERROR_SUCCESS);
    // From here on HKEY_CLASSES_ROOT means the scratch key, for this process only, so the exports
    // can run unchanged without touching the real entries.
    ASSERT_EQ(::RegOverridePredefKey(HKEY_CLASSES_ROOT, root), ERROR_SUCCESS);

    const std::wstring libid = GuidText(media::kLibidTavelMedia);
    EXPECT_EQ(reg(), S_OK);
    for (const ClassRow& row : Classes()) {
        SCOPED_TRACE(row.name);
        const std::wstring key = L"CLSID\\" + GuidText(*row.clsid);
        EXPECT_EQ(::CompareStringOrdinal(StringValue(root, key + L"\\InprocServer32").c_str(), -1, path.c_str(), -1,
                                         TRUE),
                  CSTR_EQUAL);
        EXPECT_EQ(StringValue(root, key + L"\\InprocServer32", L"ThreadingModel"), L"Both");
        EXPECT_EQ(StringValue(root, key + L"\\ProgID"), row.progId);
        EXPECT_EQ(StringValue(root, std::wstring(row.currentProgId) + L"\\CurVer"), row.progId);
    }
    EXPECT_TRUE(KeyExists(root, L"TypeLib\\" + libid + L"\\1.0"));

    EXPECT_EQ(unreg(), S_OK);
    for (const ClassRow& row : Classes()) {
        SCOPED_TRACE(row.name);
        // A key with subkeys left in it would still exist, so three checks per class cover
        // everything below them.
        EXPECT_FALSE(KeyExists(root, L"CLSID\\" + GuidText(*row.clsid)));
        EXPECT_FALSE(KeyExists(root, row.progId));
        EXPECT_FALSE(KeyExists(root, row.currentProgId));
    }
    EXPECT_FALSE(KeyExists(root, L"TypeLib\\" + libid));
    EXPECT_EQ(unreg(), S_OK) << "a second unregistration finds nothing and is no failure";

    // The other architecture's DLL registered beside this one: the library's
    // key holds both system kinds, and this DLL removes only its own.
    const std::wstring versionKey = L"TypeLib\\" + libid + L"\\1.0\\0\\";
    // The type library keeps one path per system kind, and the pointer size of this build tells
    // which is its own.
    const std::wstring ownKind = sizeof(void*) == 8 ? L"win64" : L"win32";
    const std::wstring otherKind = sizeof(void*) == 8 ? L"win32" : L"win64";
    EXPECT_EQ(reg(), S_OK);
    HKEY other = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(root, (versionKey + otherKind).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &other,
                                nullptr),
              ERROR_SUCCESS);
    ::RegCloseKey(other);
    EXPECT_TRUE(KeyExists(root, versionKey + ownKind));
    EXPECT_EQ(unreg(), S_OK);
    EXPECT_FALSE(KeyExists(root, versionKey + ownKind));
    EXPECT_TRUE(KeyExists(root, versionKey + otherKind));
    EXPECT_EQ(unreg(), S_OK) << "only the other kind is registered: nothing of this DLL's is left to remove";
    EXPECT_TRUE(KeyExists(root, versionKey + otherKind));

    // Must come before the last registration, or that would go to the scratch key and the
    // machine's entries would not be rewritten.
    ASSERT_EQ(::RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr), ERROR_SUCCESS);
    ::RegCloseKey(root);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, scratch.c_str());
    ::RegDeleteKeyW(HKEY_CURRENT_USER, scratch.c_str());
    EXPECT_EQ(reg(), S_OK);
    ::FreeLibrary(module);
    ComPtr<ITypeLib> lib;
    EXPECT_EQ(::LoadRegTypeLib(media::kLibidTavelMedia, 1, 0, 0, lib.Put()), S_OK);
}

namespace {

// The user's part of what HKEY_CLASSES_ROOT shows merged. It ends in a backslash because key names
// are appended directly.
const std::wstring kUserClasses = L"Software\\Classes\\";

// Every class entry of the library under the user's classes, or none of them.
void ExpectUserEntries(const std::wstring& path, bool present) {
    const std::wstring libid = GuidText(media::kLibidTavelMedia);
    for (const ClassRow& row : Classes()) {
        SCOPED_TRACE(row.name);
        const std::wstring clsid = GuidText(*row.clsid);
        const std::wstring key = kUserClasses + L"CLSID\\" + clsid;
        // Absence is checked on the three top keys only; nothing can exist below a key that is
        // gone.
        if (!present) {
            EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, key));
            EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kUserClasses + row.progId));
            EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kUserClasses + row.currentProgId));
            continue;
        }
        EXPECT_EQ(StringValue(HKEY_CURRENT_USER, key + L"\\InprocServer32"), path);
        EXPECT_EQ(StringValue(HKEY_CURRENT_USER, key + L"\\InprocServer32", L"ThreadingModel"), L"Both");
        EXPECT_EQ(StringValue(HKEY_CURRENT_USER, key + L"\\ProgID"), row.progId);
        EXPECT_EQ(StringValue(HKEY_CURRENT_USER, key + L"\\VersionIndependentProgID"), row.currentProgId);
        EXPECT_EQ(StringValue(HKEY_CURRENT_USER, key + L"\\TypeLib"), libid);
        EXPECT_EQ(StringValue(HKEY_CURRENT_USER, kUserClasses + row.progId + L"\\CLSID"), clsid);
        EXPECT_EQ(StringValue(HKEY_CURRENT_USER, kUserClasses + row.currentProgId + L"\\CLSID"), clsid);
        EXPECT_EQ(StringValue(HKEY_CURRENT_USER, kUserClasses + row.currentProgId + L"\\CurVer"), row.progId);
    }
}

// Adds to the COM setup a repair of the registration, which gtest runs after a failed test body
// too, so a stopped test does not spoil the ones after it.
class MediaPerUser : public MediaServer {
protected:
    void SetUp() override {
        MediaServer::SetUp();
        m_path = RegisteredPath();
        ASSERT_NE(m_path, L"<missing>");
    }
    // Back to the run's registration: nothing per user, the DLL per machine
    // (Wine's per-user type-library removal takes the machine's entry too).
    void TearDown() override {
        // After a full run the user's entries are already gone and this has nothing to remove, so
        // its exit code is not checked.
        RunRegsvr32(L"/s /u /i:user /n \"" + m_path + L"\"");
        EXPECT_EQ(RunRegsvr32(L"/s \"" + m_path + L"\""), 0u) << "could not restore the registration";
        MediaServer::TearDown();
    }
    std::wstring m_path;
};

}  // namespace

// regsvr32 /i:user /n: every class entry under the user's classes, the
// machine's untouched; /u /i:user /n takes the user's away again, and leaves
// the machine's. "user" is compared over five characters without regard to
// case; another word registers per machine.
TEST_F(MediaPerUser, RegsvrInstallRegistersAndUnregistersForTheUser) {
    // Five characters take in the terminator: user matches in either case, while users has an s
    // where the terminator should be and registers for the machine. The empty word differs at the
    // first character.
    const struct {
        const wchar_t* switchText;
        bool perUser;
    } cases[] = {{L"user", true}, {L"USER", true}, {L"users", false}, {L"", false}};
    const std::wstring machineKey = L"CLSID\\" + GuidText(kClsidAudioFormat) + L"\\InprocServer32";
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.switchText));
        // /n keeps regsvr32 from calling DllRegisterServer, so only DllInstall runs, with the word
        // after /i: as its argument. The quotes hold a path with spaces together.
        const std::wstring quoted = L" /n \"" + m_path + L"\"";
        ASSERT_EQ(RunRegsvr32(L"/s /i:" + std::wstring(c.switchText) + quoted), 0u);
        ExpectUserEntries(m_path, c.perUser);
        EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, machineKey), m_path) << "the machine's registration stays";
        EXPECT_NE(StringValue(HKEY_CLASSES_ROOT, L"TypeLib\\" + GuidText(media::kLibidTavelMedia) + L"\\1.0\\0\\" +
                                                    (sizeof(void*) == 8 ? L"win64" : L"win32")),
                  L"<missing>");

        // Another word registered per machine again, over the same entries;
        // its uninstall would take the machine's registration away from the
        // tests running beside this one, so only the user's is undone here.
        if (!c.perUser) continue;
        ASSERT_EQ(RunRegsvr32(L"/s /u /i:" + std::wstring(c.switchText) + quoted), 0u);
        ExpectUserEntries(m_path, false);
        // With the user's entries removed, the merged view can take this value only from the
        // machine's.
        EXPECT_EQ(StringValue(HKEY_CLASSES_ROOT, machineKey), m_path) << "the machine's registration stays";
        // The CLSID key is shared with other software, so uninstalling may remove only the keys
        // below it that are the library's.
        EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kUserClasses + L"CLSID")) << "the parent key stays";
        // Plain regsvr32 calls DllRegisterServer and puts the machine's entries back before the
        // next case.
        ASSERT_EQ(RunRegsvr32(L"/s \"" + m_path + L"\""), 0u);
    }
}
