// The type library inside tavelstrom.dll is the contract every host programs
// against. These tests walk it with ITypeLib/ITypeInfo and compare every type,
// member, DISPID, virtual-table slot, parameter and help string with a table.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/bstr.h"
#include "com/comptr.h"
#include "module/dll_path.h"
#include "tavelstrom.h"

using tavel::ComPtr;
using tavel::UniqueBstr;

namespace {

// A parameter's type: the base VARTYPE under `pointers` levels of VT_PTR.
struct ParamSpec {
    // Setter rows leave this null; the name check of EveryInterfaceMemberMatchesTheTable takes its
    // expected names from the getter's row instead.
    const wchar_t* name;  // nullptr: no name in the library
    VARTYPE vt;
    // Counts only the VT_PTR wrappers: a BSTR passed in is VT_BSTR with 0, a BSTR returned through
    // a pointer is VT_BSTR with 1.
    int pointers;
    // Compared with the library's flags for equality, so an extra flag such as optional fails as
    // surely as a missing one.
    USHORT flags;
};

constexpr USHORT kIn = PARAMFLAG_FIN;
constexpr USHORT kRet = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;

// One row stands for one virtual-table entry, not one property: a readable and writable property
// takes two rows with the same name and DISPID, told apart by `kind`.
struct MemberSpec {
    const wchar_t* name;
    INVOKEKIND kind;
    MEMBERID dispid;
    // In declaration order, with the return value as the last entry. The HRESULT isn't listed,
    // because the test requires it of every member.
    std::vector<ParamSpec> params;
    const wchar_t* help;  // nullptr: none
    WORD funcFlags;
};

constexpr INVOKEKIND kGet = INVOKE_PROPERTYGET;
constexpr INVOKEKIND kPut = INVOKE_PROPERTYPUT;
constexpr INVOKEKIND kFunc = INVOKE_FUNC;
constexpr WORD kHiddenRestricted = FUNCFLAG_FHIDDEN | FUNCFLAG_FRESTRICTED;

// IRIRevuvu2 in virtual-table order (BufferDuration before SamplesSend).
const std::vector<MemberSpec>& InterfaceTable() {
    // A row's position is part of the check: index i is the function index asked of the library
    // and also gives the expected slot, so a row added in the middle moves the expected slot of
    // all rows after it. A getter must stand before its setter, because the name check takes the
    // first row with a DISPID.
    static const std::vector<MemberSpec> table = {
        {L"WindowHandle", kGet, 1, {{L"pVal", VT_I8, 1, kRet}}, nullptr, 0},
        {L"WindowHandle", kPut, 1, {{nullptr, VT_I8, 0, kIn}}, nullptr, 0},
        {L"DevicesCount", kGet, 5, {{L"pVal", VT_I4, 1, kRet}}, L"property DevicesCount", 0},
        {L"DeviceName", kGet, 6, {{L"Device", VT_I4, 0, kIn}, {L"pVal", VT_BSTR, 1, kRet}}, L"property DeviceName", 0},
        {L"CurentDevice", kGet, 7, {{L"pVal", VT_I4, 1, kRet}}, L"property CurentDevice", 0},
        {L"CurentDevice", kPut, 7, {{nullptr, VT_I4, 0, kIn}}, L"property CurentDevice", 0},
        {L"audioFormat", kGet, 8, {{L"pVal", VT_UNKNOWN, 1, kRet}}, L"property audioFormat", 0},
        {L"audioFormat", kPut, 8, {{nullptr, VT_UNKNOWN, 0, kIn}}, L"property audioFormat", 0},
        {L"IsStarted", kFunc, 10, {{L"Result", VT_BOOL, 1, kRet}}, L"method IsStarted", 0},
        {L"StartPlay", kFunc, 11, {}, L"method StartPlay", 0},
        {L"StopPlay", kFunc, 12, {}, L"method StopPlay", 0},
        {L"SendData", kFunc, 13, {{L"Array", VT_UNKNOWN, 0, kIn}}, L"method SendData", 0},
        {L"Volume", kGet, 20, {{L"pVal", VT_I4, 1, kRet}}, L"property Volume", 0},
        {L"Volume", kPut, 20, {{nullptr, VT_I4, 0, kIn}}, L"property Volume", 0},
        {L"VolumeBalance", kGet, 21, {{L"pVal", VT_I4, 1, kRet}}, L"property VolumeBalance", 0},
        {L"VolumeBalance", kPut, 21, {{nullptr, VT_I4, 0, kIn}}, L"property VolumeBalance", 0},
        {L"LevelDynamicRange", kGet, 22, {{L"pVal", VT_I4, 1, kRet}}, L"property LevelDynamicRange", 0},
        {L"LevelDynamicRange", kPut, 22, {{nullptr, VT_I4, 0, kIn}}, L"property LevelDynamicRange", 0},
        {L"LevelTimeRange", kGet, 23, {{L"pVal", VT_I4, 1, kRet}}, L"property LevelTimeRange", 0},
        {L"LevelTimeRange", kPut, 23, {{nullptr, VT_I4, 0, kIn}}, L"property LevelTimeRange", 0},
        {L"GetChannelLevel", kFunc, 24, {{L"Channel", VT_I4, 0, kIn}, {L"Level", VT_I4, 1, kRet}},
         L"property GetChannelLevel", 0},
        {L"SampleRate", kGet, 30, {{L"pVal", VT_I4, 1, kRet}}, L"property SampleRate", 0},
        {L"Channels", kGet, 31, {{L"pVal", VT_I4, 1, kRet}}, L"property Channels", 0},
        {L"SampleSize", kGet, 32, {{L"pVal", VT_I4, 1, kRet}}, L"property SampleSize", 0},
        {L"DSBufferSize", kGet, 33, {{L"pVal", VT_I4, 1, kRet}}, L"property DSBufferSize", 0},
        {L"DSBufferSize", kPut, 33, {{nullptr, VT_I4, 0, kIn}}, L"property DSBufferSize", 0},
        {L"CurrentSample", kGet, 34, {{L"pVal", VT_I8, 1, kRet}}, L"property CurrentSample", 0},
        {L"CurrentTime", kGet, 35, {{L"pVal", VT_R8, 1, kRet}}, L"property CurrentTime", 0},
        {L"BufferDuration", kGet, 37, {{L"pVal", VT_R8, 1, kRet}}, L"property BufferDuration", 0},
        {L"SamplesSend", kGet, 36, {{L"pVal", VT_I8, 1, kRet}}, L"property SamplesSend", 0},
        {L"RequestInterval", kGet, 40, {{L"pVal", VT_I4, 1, kRet}}, L"property RequestInterval", 0},
        {L"RequestInterval", kPut, 40, {{nullptr, VT_I4, 0, kIn}}, L"property RequestInterval", 0},
        {L"RequestEnabled", kGet, 41, {{L"pVal", VT_BOOL, 1, kRet}}, L"property RequestEnabled", 0},
        {L"RequestEnabled", kPut, 41, {{nullptr, VT_BOOL, 0, kIn}}, L"property RequestEnabled", 0},
        {L"SetParam", kFunc, 100, {{L"ParamName", VT_BSTR, 0, kIn}, {L"ParamValue", VT_VARIANT, 0, kIn}},
         L"method SetParam", 0},
        {L"GetParam", kFunc, 101, {{L"ParamName", VT_BSTR, 0, kIn}, {L"ParamValue", VT_VARIANT, 1, kRet}},
         L"method GetParam", 0},
        {L"DSRequest", kFunc, 200, {}, nullptr, kHiddenRestricted},
        {L"DSNotify", kFunc, 201, {}, nullptr, kHiddenRestricted},
    };
    return table;
}

// Has no kind, parameters or flags: the event test requires each event to be a plain method with
// none of the latter two.
struct EventSpec {
    const wchar_t* name;
    MEMBERID dispid;
    const wchar_t* help;
};

// The order is the function index in the dispinterface. The event test's count and loop limit are
// a literal 4, so they must change together with this table.
const EventSpec kEvents[] = {
    {L"OnTimer", 1, L"method OnTimer"},
    {L"OnRequest", 2, L"method OnRequest"},
    {L"OnEndData", 3, L"method OnEndData"},
    {L"OnStopPlay", 4, L"method OnStopPlay"},
};

// IDispatch's seven methods come first in the virtual table, 4 bytes a slot.
// One virtual-table slot is one pointer, in either architecture's library.
constexpr int kSlotBytes = static_cast<int>(sizeof(void*));
// 56 bytes with 8-byte pointers, 28 with 4-byte ones: the offset at which the interface's own
// first member, the WindowHandle getter, must sit.
constexpr SHORT kDispatchVtblBytes = 7 * kSlotBytes;

// Takes the length from the BSTR's own prefix, so embedded nulls survive. A null BSTR becomes an
// empty string, as a null table entry does below, so "no help" matches whether the library returns
// null or empty text. A writable wchar_t* that is not a BSTR would also choose this overload and
// must not be passed, since it has no length prefix.
std::wstring Str(BSTR s) { return s ? std::wstring(s, ::SysStringLen(s)) : std::wstring(); }
std::wstring Str(const wchar_t* s) { return s ? std::wstring(s) : std::wstring(); }

// Releases a TYPEATTR/FUNCDESC/TLIBATTR on every path.
struct TypeAttr {
    // Borrowed, not counted: the owner of the type info has to outlive this guard. The tests get
    // that by declaring the ComPtr first, since locals are destroyed in reverse order.
    ITypeInfo* info = nullptr;
    // Filled through its address by GetTypeAttr. It stays null when that call fails, and then the
    // destructor does nothing. Copying a guard would release the same attribute twice.
    TYPEATTR* attr = nullptr;
    ~TypeAttr() {
        if (attr) info->ReleaseTypeAttr(attr);
    }
};
struct FuncDesc {
    // The descriptor must go back to the type info that handed it out, so both pointers are kept
    // together; the same borrowing rule holds as for TypeAttr.
    ITypeInfo* info = nullptr;
    FUNCDESC* desc = nullptr;
    ~FuncDesc() {
        if (desc) info->ReleaseFuncDesc(desc);
    }
};
struct LibAttr {
    // Borrowed from the fixture's m_lib, which outlives every guard made in a test body.
    ITypeLib* lib = nullptr;
    TLIBATTR* attr = nullptr;
    ~LibAttr() {
        if (attr) lib->ReleaseTLibAttr(attr);
    }
};

// Whether `elem` is `pointers` VT_PTR levels over `vt`, as text for the message.
std::string DescribeType(const TYPEDESC& type) {
    std::string out;
    const TYPEDESC* t = &type;
    // Only VT_PTR links are followed, and the base type is written as its number: a returned BSTR
    // is VT_PTR over VT_BSTR (8) and gives "PTR->8".
    while (t->vt == VT_PTR) {
        out += "PTR->";
        t = t->lptdesc;
    }
    return out + std::to_string(t->vt);
}
// Builds the expected side in the same form, so that comparing two strings checks depth and base
// type at once and a failure shows both. VT_I4 (3) with one pointer gives "PTR->3".
std::string DescribeType(VARTYPE vt, int pointers) {
    std::string out;
    for (int i = 0; i < pointers; ++i) out += "PTR->";
    return out + std::to_string(vt);
}

class TypeLibTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::wstring path = tavel_test::TavelstromDllPath();
        // REGKIND_NONE loads the library without registering it, so the tests leave the registry
        // as it was. A fatal failure here keeps the test body from running, which is why the tests
        // use m_lib without checking it.
        ASSERT_EQ(S_OK, ::LoadTypeLibEx(path.c_str(), REGKIND_NONE, m_lib.Put()))
            << "cannot load the type library from the DLL";
    }

    // Returns an empty pointer on failure. ASSERT_EQ can't be used in a function that returns a
    // value, so callers have to test the result themselves before using it.
    ComPtr<ITypeInfo> InfoOf(REFGUID guid) {
        ComPtr<ITypeInfo> info;
        EXPECT_EQ(S_OK, m_lib->GetTypeInfoOfGuid(guid, info.Put()));
        return info;
    }

    // The virtual-table view of the dual interface.
    ComPtr<ITypeInfo> InterfaceView() {
        // A lookup by GUID yields the dispatch half of a dual interface, in which virtual-table
        // details such as the HRESULT return are not presented as declared. The tests of slots and
        // signatures need the other half.
        ComPtr<ITypeInfo> info = InfoOf(IID_IRIRevuvu2);
        if (!info) return info;
        TypeAttr a{info.Get()};
        EXPECT_EQ(S_OK, info->GetTypeAttr(&a.attr));
        // Already the interface half, or no attributes to decide by; in the second case the
        // failure has been recorded above.
        if (!a.attr || a.attr->typekind == TKIND_INTERFACE) return info;
        HREFTYPE ref = 0;
        // Index -1 is no entry in the list of bases: on a dual interface it asks for the reference
        // that leads to its other half.
        EXPECT_EQ(S_OK, info->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref));
        ComPtr<ITypeInfo> view;
        EXPECT_EQ(S_OK, info->GetRefTypeInfo(ref, view.Put()));
        return view;
    }

    // A null `help` demands empty help text. The ASSERT inside ends only this helper, so the
    // calling test goes on with its next check.
    void ExpectDocumentation(ITypeInfo* info, MEMBERID id, const wchar_t* name, const wchar_t* help) {
        UniqueBstr n, d, file;
        // Starts non-zero so that the 0 expected below proves the call wrote it.
        DWORD context = 0xdeadbeef;
        ASSERT_EQ(S_OK, info->GetDocumentation(id, n.Put(), d.Put(), &context, file.Put()));
        EXPECT_EQ(Str(name), Str(n.Get()));
        EXPECT_EQ(Str(help), Str(d.Get()));
        EXPECT_EQ(0u, context);
        EXPECT_EQ(std::wstring(), Str(file.Get()));
    }

    ComPtr<ITypeLib> m_lib;
};

// Checks the library's identity, version, locale, platform and flags, and then its own
// documentation strings.
TEST_F(TypeLibTest, LibraryAttributes) {
    LibAttr a{m_lib.Get()};
    ASSERT_EQ(S_OK, m_lib->GetLibAttr(&a.attr));
    // widl writes the library GUID's last byte as 0x0D whatever the IDL says, so
    // the header's LIBID only matches when the IDL's GUID already ends in 0d.
    EXPECT_TRUE(::IsEqualGUID(a.attr->guid, LIBID_tavelstromLib));
    EXPECT_EQ(1, a.attr->wMajorVerNum);
    EXPECT_EQ(0, a.attr->wMinorVerNum);
    EXPECT_EQ(0u, a.attr->lcid);
    // The 32-bit DLL carries a library of the 32-bit system kind, the 64-bit
    // twin one of the 64-bit kind: each registers in its own place.
    EXPECT_EQ(sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32, a.attr->syskind);
    // Only the loader's own LIBFLAG_FHASDISKIMAGE: not restricted, control or hidden.
    EXPECT_EQ(0, a.attr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE);

    UniqueBstr name, doc, file;
    DWORD context = 0xdeadbeef;
    // Index -1 asks for the documentation of the library itself rather than of one of its types.
    ASSERT_EQ(S_OK, m_lib->GetDocumentation(-1, name.Put(), doc.Put(), &context, file.Put()));
    EXPECT_EQ(L"tavelstromLib", Str(name.Get()));
    EXPECT_EQ(L"tavelstrom 1.0 Type Library", Str(doc.Get()));
    EXPECT_EQ(0u, context);
    EXPECT_EQ(std::wstring(), Str(file.Get()));
}

TEST_F(TypeLibTest, HoldsExactlyTheThreeTypes) {
    // Fatal, because the loop below relies on the indexes 0 to 2. With exactly three types, each
    // matching an entry not seen before, no entry can be left over, so `seen` needs no check after
    // the loop.
    ASSERT_EQ(3u, m_lib->GetTypeInfoCount());
    struct Expected {
        const GUID* guid;
        const wchar_t* name;
        const wchar_t* help;
        bool seen;
    } expected[] = {
        {&CLSID_RIRevuvu2, L"RIRevuvu2", L"RIRevuvu2 Class", false},
        {&IID_IRIRevuvu2, L"IRIRevuvu2", L"IRIRevuvu2 Interface", false},
        {&DIID__IRIRevuvu2Events, L"_IRIRevuvu2Events", L"_IRIRevuvu2Events Interface", false},
    };
    for (UINT i = 0; i < 3; ++i) {
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(S_OK, m_lib->GetTypeInfo(i, info.Put()));
        TypeAttr a{info.Get()};
        ASSERT_EQ(S_OK, info->GetTypeAttr(&a.attr));
        bool matched = false;
        for (auto& e : expected) {
            if (!::IsEqualGUID(*e.guid, a.attr->guid)) continue;
            // Two types with the same GUID would both match this entry; the second one fails here.
            EXPECT_FALSE(e.seen);
            e.seen = matched = true;
            ExpectDocumentation(info.Get(), MEMBERID_NIL, e.name, e.help);
            UniqueBstr libName;
            // Asks the library by index for the name that the type info has just given, so the two
            // routes must agree. The null arguments skip the strings that aren't needed.
            ASSERT_EQ(S_OK, m_lib->GetDocumentation(static_cast<INT>(i), libName.Put(), nullptr, nullptr, nullptr));
            EXPECT_EQ(Str(e.name), Str(libName.Get()));
        }
        EXPECT_TRUE(matched) << "unexpected type at index " << i;
    }
}

TEST_F(TypeLibTest, CoclassIsCreatableOnlyAndImplementsBothInterfaces) {
    ComPtr<ITypeInfo> info = InfoOf(CLSID_RIRevuvu2);
    ASSERT_TRUE(info);
    TypeAttr a{info.Get()};
    ASSERT_EQ(S_OK, info->GetTypeAttr(&a.attr));
    EXPECT_EQ(TKIND_COCLASS, a.attr->typekind);
    // Not marked aggregatable, though the class object accepts an outer object.
    EXPECT_EQ(TYPEFLAG_FCANCREATE, a.attr->wTypeFlags);
    // Fatal, since the loop below asks for exactly two entries.
    ASSERT_EQ(2, a.attr->cImplTypes);

    // Order matters: entry i is compared with the coclass's implemented type i. Both are defaults,
    // one for incoming calls and one, marked as source, for events.
    const struct {
        const GUID* iid;
        INT flags;
    } impl[] = {
        {&IID_IRIRevuvu2, IMPLTYPEFLAG_FDEFAULT},
        {&DIID__IRIRevuvu2Events, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
    };
    for (UINT i = 0; i < 2; ++i) {
        // A value that matches neither expected set of flags, so a call that left it untouched
        // would be noticed.
        INT flags = 0x5a5a;
        ASSERT_EQ(S_OK, info->GetImplTypeFlags(i, &flags));
        EXPECT_EQ(impl[i].flags, flags) << "impl type " << i;
        HREFTYPE ref = 0;
        ASSERT_EQ(S_OK, info->GetRefTypeOfImplType(i, &ref));
        ComPtr<ITypeInfo> implInfo;
        ASSERT_EQ(S_OK, info->GetRefTypeInfo(ref, implInfo.Put()));
        TypeAttr ia{implInfo.Get()};
        ASSERT_EQ(S_OK, implInfo->GetTypeAttr(&ia.attr));
        // Both halves of a dual interface carry the same GUID, so it doesn't matter which half the
        // reference leads to.
        EXPECT_TRUE(::IsEqualGUID(*impl[i].iid, ia.attr->guid)) << "impl type " << i;
    }
}

TEST_F(TypeLibTest, InterfaceIsDualNonextensibleOleAutomation) {
    const WORD required = TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION;
    // The virtual-table view carries the interface's own flags.
    ComPtr<ITypeInfo> view = InterfaceView();
    ASSERT_TRUE(view);
    TypeAttr va{view.Get()};
    ASSERT_EQ(S_OK, view->GetTypeAttr(&va.attr));
    EXPECT_EQ(TKIND_INTERFACE, va.attr->typekind);
    // The dispatchable bit may be set or clear; apart from it the flags must be exactly the three
    // required ones.
    EXPECT_EQ(required, va.attr->wTypeFlags & ~TYPEFLAG_FDISPATCHABLE) << std::hex << va.attr->wTypeFlags;
    EXPECT_TRUE(::IsEqualGUID(IID_IRIRevuvu2, va.attr->guid));
    ExpectDocumentation(view.Get(), MEMBERID_NIL, L"IRIRevuvu2", L"IRIRevuvu2 Interface");

    // The library's entry is the dispatch view of the dual interface; it is
    // dual and nonextensible too, and never hidden or restricted.
    ComPtr<ITypeInfo> info = InfoOf(IID_IRIRevuvu2);
    ASSERT_TRUE(info);
    TypeAttr a{info.Get()};
    ASSERT_EQ(S_OK, info->GetTypeAttr(&a.attr));
    EXPECT_EQ(TKIND_DISPATCH, a.attr->typekind);
    const WORD dispatchFlags = TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE;
    // Checked in two steps: these two bits must be present, then the next line rejects whatever
    // lies outside the permitted set. The automation and dispatchable bits may thus be set or
    // clear in this view.
    EXPECT_EQ(dispatchFlags, a.attr->wTypeFlags & dispatchFlags) << std::hex << a.attr->wTypeFlags;
    EXPECT_EQ(0, a.attr->wTypeFlags & ~(required | TYPEFLAG_FDISPATCHABLE)) << std::hex << a.attr->wTypeFlags;
}

// The base interface is checked by its size: one base whose seven slots
// (IDispatch's) precede the interface's own, which end where the table ends.
TEST_F(TypeLibTest, VirtualTableFollowsIDispatch) {
    ComPtr<ITypeInfo> view = InterfaceView();
    ASSERT_TRUE(view);
    TypeAttr a{view.Get()};
    ASSERT_EQ(S_OK, view->GetTypeAttr(&a.attr));
    EXPECT_EQ(1, a.attr->cImplTypes);
    const auto& table = InterfaceTable();
    // cFuncs counts only the interface's own members, not the inherited ones, so it must equal the
    // number of rows.
    ASSERT_EQ(table.size(), static_cast<size_t>(a.attr->cFuncs));
    // With 38 rows the table has 7 + 38 = 45 slots: 360 bytes with 8-byte pointers, 180 with
    // 4-byte ones.
    EXPECT_EQ(kDispatchVtblBytes + kSlotBytes * static_cast<int>(table.size()), a.attr->cbSizeVft);
    EXPECT_EQ(0, a.attr->cVars);
}

TEST_F(TypeLibTest, EveryInterfaceMemberMatchesTheTable) {
    ComPtr<ITypeInfo> view = InterfaceView();
    ASSERT_TRUE(view);
    const auto& table = InterfaceTable();
    for (size_t i = 0; i < table.size(); ++i) {
        const MemberSpec& m = table[i];
        // Adds the row's index and name to each failure in this pass. Copying wide characters one
        // by one into a narrow string works because the member names are plain ASCII.
        SCOPED_TRACE(testing::Message() << "member " << i << " " << std::string(m.name, m.name + wcslen(m.name)));
        FuncDesc f{view.Get()};
        ASSERT_EQ(S_OK, view->GetFuncDesc(static_cast<UINT>(i), &f.desc));
        const FUNCDESC& d = *f.desc;
        EXPECT_EQ(m.dispid, d.memid);
        EXPECT_EQ(m.kind, d.invkind);
        // DeviceName is row 3, so it is expected at 56 + 3 * 8 = 80 with 8-byte pointers, or 28 +
        // 3 * 4 = 40 with 4-byte ones.
        EXPECT_EQ(kDispatchVtblBytes + kSlotBytes * static_cast<int>(i), d.oVft);
        EXPECT_EQ(FUNC_PUREVIRTUAL, d.funckind);
        EXPECT_EQ(CC_STDCALL, d.callconv);
        // In this view the function returns the HRESULT, and the value a script would see is the
        // last parameter, marked as the return value.
        EXPECT_EQ(VT_HRESULT, d.elemdescFunc.tdesc.vt);
        EXPECT_EQ(m.funcFlags, d.wFuncFlags);
        EXPECT_EQ(0, d.cParamsOpt);
        // Fatal, because the loop below indexes the library's parameter array by the table's
        // count.
        ASSERT_EQ(m.params.size(), static_cast<size_t>(d.cParams));
        for (size_t p = 0; p < m.params.size(); ++p) {
            const ParamSpec& ps = m.params[p];
            EXPECT_EQ(DescribeType(ps.vt, ps.pointers), DescribeType(d.lprgelemdescParam[p].tdesc)) << "param " << p;
            EXPECT_EQ(ps.flags, d.lprgelemdescParam[p].paramdesc.wParamFlags) << "param " << p;
        }

        // GetNames answers by DISPID with the first member of that DISPID (the
        // getter of a property), so a setter's own parameter is never named.
        const MemberSpec* first = &m;
        // For the Volume setter, row 13, the search stops at the getter in row 12, so the names
        // wanted are "Volume" and "pVal". A row with no earlier match keeps itself.
        for (size_t j = 0; j < i; ++j) {
            if (table[j].dispid == m.dispid) {
                first = &table[j];
                break;
            }
        }
        // Eight is ample: the longest row needs three, the member's name and two parameters.
        BSTR names[8] = {};
        UINT count = 0xdead;
        ASSERT_EQ(S_OK, view->GetNames(d.memid, names, 8, &count));
        std::vector<std::wstring> got;
        // The strings belong to the caller, so each is copied and then freed. The second limit
        // keeps a wrong count from running past the array.
        for (UINT n = 0; n < count && n < 8; ++n) {
            got.push_back(Str(names[n]));
            ::SysFreeString(names[n]);
        }
        std::vector<std::wstring> want = {first->name};
        for (const ParamSpec& ps : first->params)
            if (ps.name) want.push_back(ps.name);
        EXPECT_EQ(want, got);

        // A lookup by DISPID can't tell a getter from its setter, so the two rows of a property
        // must carry the same help text.
        ExpectDocumentation(view.Get(), d.memid, m.name, m.help);
    }
}

// Every setter binds by its name as a property put of one parameter, beside
// its getter of the same DISPID.
TEST_F(TypeLibTest, SettersBindAsPropertyPut) {
    ComPtr<ITypeInfo> view = InterfaceView();
    ASSERT_TRUE(view);
    const auto& table = InterfaceTable();
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i].kind != kPut) continue;
        ComPtr<ITypeComp> comp;
        ASSERT_EQ(S_OK, view->GetTypeComp(comp.Put()));
        ComPtr<ITypeInfo> bound;
        DESCKIND kind = DESCKIND_NONE;
        BINDPTR ptr{};
        // Bind takes a writable string, so it gets a copy rather than the table's literal.
        std::wstring name = table[i].name;
        // The hash must be that of the same name, as the lookup depends on it. INVOKE_PROPERTYPUT
        // limits the match to the setter, since the getter has the same name.
        ASSERT_EQ(S_OK, comp->Bind(&name[0], ::LHashValOfNameSys(SYS_WIN32, 0, name.c_str()), INVOKE_PROPERTYPUT,
                                   bound.Put(), &kind, &ptr));
        // Bind can return S_OK and still find nothing, which it reports as DESCKIND_NONE. The
        // check is fatal because `ptr` is a union whose function member may be read only for this
        // kind.
        ASSERT_EQ(DESCKIND_FUNCDESC, kind) << "no setter bound for " << i;
        EXPECT_EQ(INVOKE_PROPERTYPUT, ptr.lpfuncdesc->invkind);
        EXPECT_EQ(table[i].dispid, ptr.lpfuncdesc->memid);
        EXPECT_EQ(1, ptr.lpfuncdesc->cParams);
        // The descriptor belongs to the type info that Bind returned with it, so it is released
        // through `bound`, not through `view`.
        bound->ReleaseFuncDesc(ptr.lpfuncdesc);
    }
}

TEST_F(TypeLibTest, EventDispinterfaceHasFourMethods) {
    ComPtr<ITypeInfo> info = InfoOf(DIID__IRIRevuvu2Events);
    ASSERT_TRUE(info);
    TypeAttr a{info.Get()};
    ASSERT_EQ(S_OK, info->GetTypeAttr(&a.attr));
    EXPECT_EQ(TKIND_DISPATCH, a.attr->typekind);
    // Events are delivered through IDispatch alone, so the dual flag must be absent here, unlike
    // on the control's own interface.
    EXPECT_EQ(0, a.attr->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FHIDDEN | TYPEFLAG_FRESTRICTED));
    // Fatal, because the loop indexes kEvents by the same four positions.
    ASSERT_EQ(4, a.attr->cFuncs);
    EXPECT_EQ(0, a.attr->cVars);
    for (UINT i = 0; i < 4; ++i) {
        const EventSpec& e = kEvents[i];
        SCOPED_TRACE(testing::Message() << "event " << i);
        FuncDesc f{info.Get()};
        ASSERT_EQ(S_OK, info->GetFuncDesc(i, &f.desc));
        EXPECT_EQ(e.dispid, f.desc->memid);
        EXPECT_EQ(INVOKE_FUNC, f.desc->invkind);
        // A member of a plain dispinterface is reached by DISPID and has no slot of its own, hence
        // FUNC_DISPATCH where the control's interface has FUNC_PUREVIRTUAL.
        EXPECT_EQ(FUNC_DISPATCH, f.desc->funckind);
        EXPECT_EQ(0, f.desc->cParams);
        EXPECT_EQ(0, f.desc->wFuncFlags);
        // Room for one name more than expected, so that a parameter name would show up as a count
        // of 2.
        BSTR names[2] = {};
        UINT count = 0xdead;
        ASSERT_EQ(S_OK, info->GetNames(e.dispid, names, 2, &count));
        // Fatal before names[0] is read: exactly one name means the method's own and no
        // parameter's.
        ASSERT_EQ(1u, count);
        EXPECT_EQ(Str(e.name), Str(names[0]));
        ::SysFreeString(names[0]);
        ExpectDocumentation(info.Get(), e.dispid, e.name, e.help);
    }
}

}  // namespace
