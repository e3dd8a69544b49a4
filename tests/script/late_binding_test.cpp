// The control as a compiled late-bound caller sees it: created from the
// registered server by its CLSID and driven only through IDispatch, the way
// containers and script engines do, down to the EXCEPINFO of a failure.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "com/bstr.h"
#include "com/comptr.h"
#include "tavelstrom.h"

namespace {

using tavel::ComPtr;
using tavel::UniqueBstr;
using tavel::UniqueVariant;

constexpr HRESULT kBusy = static_cast<HRESULT>(0x80040301);
constexpr DISPID kPrefilledId = static_cast<DISPID>(0x0BADF00D);

// EXCEPINFO that frees its strings.
struct ExcepInfo {
    ExcepInfo() { Reset(); }
    ~ExcepInfo() { Clear(); }
    ExcepInfo(const ExcepInfo&) = delete;
    ExcepInfo& operator=(const ExcepInfo&) = delete;
    void Clear() {
        ::SysFreeString(info.bstrSource);
        ::SysFreeString(info.bstrDescription);
        ::SysFreeString(info.bstrHelpFile);
        Reset();
    }
    void Reset() { info = EXCEPINFO{}; }
    static std::wstring Text(BSTR s) { return s ? std::wstring(s, ::SysStringLen(s)) : L"(null)"; }
    EXCEPINFO info;
};

VARIANT I4(LONG value) {
    VARIANT v;
    ::VariantInit(&v);
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    return v;
}

class LateBoundControl : public ::testing::Test {
protected:
    void SetUp() override {
        ComPtr<IUnknown> unknown;
        ASSERT_EQ(S_OK, ::CoCreateInstance(CLSID_RIRevuvu2, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                           unknown.PutVoid()));
        ASSERT_EQ(S_OK, unknown.As(m_dispatch));
    }

    void TearDown() override {
        if (m_dispatch) {
            EXPECT_EQ(0u, m_dispatch->Release()) << "the last reference must end the object";
            m_dispatch.Detach();
        }
    }

    DISPID IdOf(const wchar_t* name) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = kPrefilledId;
        EXPECT_EQ(S_OK, m_dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id)) << name;
        return id;
    }

    // Arguments in the order of the member's parameters (Invoke wants them reversed).
    HRESULT Invoke(DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result, EXCEPINFO* excep) {
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPID putId = DISPID_PROPERTYPUT;
        DISPPARAMS params{};
        params.rgvarg = reversed.empty() ? nullptr : reversed.data();
        params.cArgs = static_cast<UINT>(reversed.size());
        if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
            params.rgdispidNamedArgs = &putId;
            params.cNamedArgs = 1;
        }
        UINT argErr = 0;
        return m_dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, excep, &argErr);
    }

    HRESULT Call(const wchar_t* name, EXCEPINFO* excep = nullptr) {
        return Invoke(IdOf(name), DISPATCH_METHOD, {}, nullptr, excep);
    }

    HRESULT Put(const wchar_t* name, VARIANT value) { return Invoke(IdOf(name), DISPATCH_PROPERTYPUT, {value}, nullptr, nullptr); }

    // Reads a property (or an argument-less method) and checks its type.
    void Get(const wchar_t* name, VARTYPE vt, VARIANT* result, std::vector<VARIANT> args = {}) {
        ::VariantInit(result);
        ASSERT_EQ(S_OK, Invoke(IdOf(name), DISPATCH_PROPERTYGET | DISPATCH_METHOD, args, result, nullptr)) << name;
        ASSERT_EQ(vt, V_VT(result)) << name;
    }

    LONG GetLong(const wchar_t* name) {
        UniqueVariant v;
        Get(name, VT_I4, v.Get());
        return V_VT(v.Get()) == VT_I4 ? V_I4(v.Get()) : 0x7EADBEEF;
    }

    VARIANT_BOOL GetBool(const wchar_t* name) {
        UniqueVariant v;
        Get(name, VT_BOOL, v.Get());
        return V_VT(v.Get()) == VT_BOOL ? V_BOOL(v.Get()) : static_cast<VARIANT_BOOL>(0x5A5A);
    }

    ComPtr<IRIRevuvu2> EarlyBound() {
        ComPtr<IRIRevuvu2> control;
        EXPECT_EQ(S_OK, m_dispatch.As(control));
        return control;
    }

    ComPtr<IDispatch> m_dispatch;
};

// ------------------------------------------------------------------ names

TEST_F(LateBoundControl, NamesResolveAsTheTypeLibrarySpellsThem) {
    struct Row {
        const wchar_t* name;
        DISPID id;
    };
    const Row rows[] = {
        {L"CurentDevice", 7}, {L"SamplesSend", 36}, {L"BufferDuration", 37}, {L"WindowHandle", 1},
        {L"StartPlay", 11},   {L"GetParam", 101},   {L"RequestEnabled", 41},
        // Script languages that ignore case rely on this.
        {L"curentdevice", 7}, {L"SAMPLESSEND", 36},
    };
    for (const Row& row : rows) EXPECT_EQ(row.id, IdOf(row.name)) << row.name;
}

TEST_F(LateBoundControl, DoubleRInCurrentDeviceIsUnknown) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"CurrentDevice")};
    DISPID id = kPrefilledId;
    EXPECT_EQ(DISP_E_UNKNOWNNAME, m_dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id));
    EXPECT_EQ(DISPID_UNKNOWN, id);
}

TEST_F(LateBoundControl, ParameterNamesResolveAfterTheMember) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"DeviceName"), const_cast<LPOLESTR>(L"Device")};
    DISPID ids[2] = {kPrefilledId, kPrefilledId};
    ASSERT_EQ(S_OK, m_dispatch->GetIDsOfNames(IID_NULL, names, 2, LOCALE_USER_DEFAULT, ids));
    EXPECT_EQ(6, ids[0]);
    EXPECT_EQ(0, ids[1]);
}

TEST_F(LateBoundControl, OnlyTheNullInterfaceIdIsAccepted) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"StartPlay")};
    DISPID id = kPrefilledId;
    EXPECT_EQ(DISP_E_UNKNOWNINTERFACE, m_dispatch->GetIDsOfNames(IID_IRIRevuvu2, names, 1, LOCALE_USER_DEFAULT, &id));
    DISPPARAMS none{};
    EXPECT_EQ(DISP_E_UNKNOWNINTERFACE,
              m_dispatch->Invoke(11, IID_IRIRevuvu2, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr));
    EXPECT_EQ(VARIANT_FALSE, GetBool(L"IsStarted"));
}

// The hidden, restricted members keep their names in the type information,
// but its Invoke does not call restricted functions: a late-bound caller
// gets DISP_E_MEMBERNOTFOUND (scripts: 438), while a compiled client calls
// them directly.
TEST_F(LateBoundControl, RestrictedMembersResolveButCannotBeInvoked) {
    const struct {
        const wchar_t* name;
        DISPID id;
    } rows[] = {{L"DSRequest", 200}, {L"DSNotify", 201}};
    for (const auto& row : rows) {
        EXPECT_EQ(row.id, IdOf(row.name)) << row.name;
        EXPECT_EQ(DISP_E_MEMBERNOTFOUND, Invoke(row.id, DISPATCH_METHOD, {}, nullptr, nullptr)) << row.name;
    }
    ComPtr<IRIRevuvu2> control = EarlyBound();
    ASSERT_TRUE(control);
    EXPECT_EQ(S_OK, control->DSRequest());
    EXPECT_EQ(S_OK, control->DSNotify());
}

// ------------------------------------------------------------------ errors

TEST_F(LateBoundControl, SecondStartPlayGivesTheBusyErrorAsAnException) {
    ExcepInfo first;
    ASSERT_EQ(S_OK, Call(L"StartPlay", &first.info));
    EXPECT_EQ(nullptr, first.info.bstrDescription);

    ExcepInfo busy;
    busy.info.scode = static_cast<SCODE>(0xdeadbeef);
    ASSERT_EQ(DISP_E_EXCEPTION, Call(L"StartPlay", &busy.info));
    EXPECT_EQ(kBusy, busy.info.scode);
    EXPECT_EQ(0, busy.info.wCode) << "wCode and scode are exclusive";
    EXPECT_EQ(L"Busy error.", ExcepInfo::Text(busy.info.bstrDescription));
    EXPECT_EQ(L"tavelstrom.RIRevuvu2.1", ExcepInfo::Text(busy.info.bstrSource));
    EXPECT_EQ(nullptr, busy.info.bstrHelpFile);
    EXPECT_EQ(0u, busy.info.dwHelpContext);
    EXPECT_EQ(nullptr, busy.info.pfnDeferredFillIn);
    busy.Clear();

    // The control keeps playing, and stops when told to.
    EXPECT_EQ(VARIANT_TRUE, GetBool(L"IsStarted"));
    EXPECT_EQ(S_OK, Call(L"StopPlay"));
    EXPECT_EQ(VARIANT_FALSE, GetBool(L"IsStarted"));
}

TEST_F(LateBoundControl, SupportsErrorInfoOnlyForItsOwnInterface) {
    ComPtr<ISupportErrorInfo> support;
    ASSERT_EQ(S_OK, m_dispatch.As(support));
    EXPECT_EQ(S_OK, support->InterfaceSupportsErrorInfo(IID_IRIRevuvu2));
    EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_IDispatch));
    EXPECT_EQ(S_FALSE, support->InterfaceSupportsErrorInfo(IID_IUnknown));
}

// ------------------------------------------------------------------ type information

TEST_F(LateBoundControl, OneTypeInfoDescribingTheDualInterface) {
    UINT count = 0xdeadbeef;
    ASSERT_EQ(S_OK, m_dispatch->GetTypeInfoCount(&count));
    EXPECT_EQ(1u, count);

    ComPtr<ITypeInfo> info;
    ASSERT_EQ(S_OK, m_dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.Put()));
    ASSERT_TRUE(info);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
    EXPECT_TRUE(::IsEqualGUID(IID_IRIRevuvu2, attr->guid));
    EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
    info->ReleaseTypeAttr(attr);
    UniqueBstr name;
    ASSERT_EQ(S_OK, info->GetDocumentation(MEMBERID_NIL, name.Put(), nullptr, nullptr, nullptr));
    EXPECT_EQ(std::wstring(L"IRIRevuvu2"), name.Get());

    ITypeInfo* none = reinterpret_cast<ITypeInfo*>(static_cast<uintptr_t>(0xdeadbeef));
    EXPECT_EQ(DISP_E_BADINDEX, m_dispatch->GetTypeInfo(1, LOCALE_USER_DEFAULT, &none));
    EXPECT_EQ(nullptr, none);
}

// ------------------------------------------------------------------ properties

TEST_F(LateBoundControl, PropertyPutThroughInvokeIsClamped) {
    ASSERT_EQ(S_OK, Put(L"DSBufferSize", I4(3)));
    EXPECT_EQ(10, GetLong(L"DSBufferSize"));
    LONG early = 0;
    ComPtr<IRIRevuvu2> control = EarlyBound();
    ASSERT_TRUE(control);
    ASSERT_EQ(S_OK, control->get_DSBufferSize(&early));
    EXPECT_EQ(10, early);

    ASSERT_EQ(S_OK, Put(L"CurentDevice", I4(99)));
    EXPECT_EQ(GetLong(L"DevicesCount") - 1, GetLong(L"CurentDevice"));
}

// The media library's format object, as a script host holds it: by its
// IDispatch, created from its ProgID.
ComPtr<IDispatch> ScriptFormat(LONG rate, LONG channels, LONG bits) {
    CLSID clsid{};
    ComPtr<IDispatch> format;
    if (FAILED(::CLSIDFromProgID(L"tavelmedia.AudioFormat", &clsid)) ||
        FAILED(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, format.PutVoid())))
        return {};
    const std::pair<const wchar_t*, LONG> puts[] = {{L"SampleRate", rate}, {L"Channels", channels},
                                                    {L"BitsPerSample", bits}};
    for (const auto& [name, value] : puts) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = 0, putId = DISPID_PROPERTYPUT;
        VARIANT arg = I4(value);
        DISPPARAMS params{&arg, &putId, 1, 1};
        if (FAILED(format->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id)) ||
            FAILED(format->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                                  nullptr)))
            return {};
    }
    return format;
}

VARIANT Object(IDispatch* object) {
    VARIANT v;
    ::VariantInit(&v);
    V_VT(&v) = VT_DISPATCH;
    V_DISPATCH(&v) = object;  // borrowed: the caller keeps its reference
    return v;
}

// VBScript assigns an object with Set, which arrives as a put by reference;
// without Set, and from JScript, as a plain put. The type library declares
// the put only, and both reach it.
TEST_F(LateBoundControl, AudioFormatTakesAnObjectByPutAndByPutRef) {
    struct Row {
        WORD flags;
        LONG rate, channels, bits;
    };
    const Row rows[] = {{DISPATCH_PROPERTYPUTREF, 22050, 1, 8}, {DISPATCH_PROPERTYPUT, 48000, 2, 24},
                        {DISPATCH_PROPERTYPUTREF, 96000, 2, 16}};
    for (const Row& row : rows) {
        ComPtr<IDispatch> format = ScriptFormat(row.rate, row.channels, row.bits);
        ASSERT_TRUE(format) << "tavelmedia.AudioFormat must be registered";
        ExcepInfo excep;
        EXPECT_EQ(S_OK, Invoke(IdOf(L"audioFormat"), row.flags, {Object(format.Get())}, nullptr, &excep.info))
            << "flags " << row.flags << ": " << ExcepInfo::Text(excep.info.bstrDescription);
        EXPECT_EQ(row.rate, GetLong(L"SampleRate")) << row.flags;
        EXPECT_EQ(row.channels, GetLong(L"Channels")) << row.flags;
        EXPECT_EQ(row.bits, GetLong(L"SampleSize")) << row.flags;
    }
}

// A null from any script host (JScript's null, VBScript's Nothing or Null, an
// empty variable, by value or by reference) reaches put_audioFormat as a
// null pointer, which it refuses with E_INVALIDARG, leaving the format as it
// was; the type information's coercion would have called it a type mismatch.
TEST_F(LateBoundControl, AudioFormatSetToNullGivesInvalidArg) {
    VARIANT empty, null, nullDispatch, nullUnknown, byRef;
    ::VariantInit(&empty);
    ::VariantInit(&null);
    V_VT(&null) = VT_NULL;
    nullDispatch = Object(nullptr);
    ::VariantInit(&nullUnknown);
    V_VT(&nullUnknown) = VT_UNKNOWN;
    V_UNKNOWN(&nullUnknown) = nullptr;
    ::VariantInit(&byRef);
    V_VT(&byRef) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&byRef) = &null;
    const std::pair<const char*, VARIANT> values[] = {{"VT_EMPTY", empty},
                                                      {"VT_NULL", null},
                                                      {"null VT_DISPATCH", nullDispatch},
                                                      {"null VT_UNKNOWN", nullUnknown},
                                                      {"VT_NULL by reference", byRef}};
    for (WORD flags : {WORD{DISPATCH_PROPERTYPUT}, WORD{DISPATCH_PROPERTYPUTREF}}) {
        for (const auto& [what, value] : values) {
            ExcepInfo excep;
            EXPECT_EQ(DISP_E_EXCEPTION, Invoke(IdOf(L"audioFormat"), flags, {value}, nullptr, &excep.info))
                << what << ", flags " << flags;
            EXPECT_EQ(E_INVALIDARG, excep.info.scode) << what << ", flags " << flags;
            EXPECT_EQ(44100, GetLong(L"SampleRate")) << what;
        }
    }
}

// Only an object-valued put is served for a put by reference: a number
// property still has none.
TEST_F(LateBoundControl, PutRefOfANumberPropertyIsStillUnknown) {
    ComPtr<IDispatch> format = ScriptFormat(22050, 1, 8);
    ASSERT_TRUE(format);
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND,
              Invoke(IdOf(L"DSBufferSize"), DISPATCH_PROPERTYPUTREF, {I4(500)}, nullptr, nullptr));
    EXPECT_EQ(1000, GetLong(L"DSBufferSize"));
}

// The early-bound DeviceName of an index out of range is a null BSTR. Wine's
// type information hands a late-bound caller a copy of the result, and its
// copy of a null BSTR is an empty one: either way, no characters.
TEST_F(LateBoundControl, IndexedPropertyTakesItsArgument) {
    UniqueVariant name;
    ASSERT_NO_FATAL_FAILURE(Get(L"DeviceName", VT_BSTR, name.Get(), {I4(0)}));
    EXPECT_EQ(std::wstring(L"Primary Sound Driver"), V_BSTR(name.Get()));
    for (LONG index : {-1L, GetLong(L"DevicesCount")}) {
        UniqueVariant outOfRange;
        ASSERT_NO_FATAL_FAILURE(Get(L"DeviceName", VT_BSTR, outOfRange.Get(), {I4(index)}));
        EXPECT_EQ(0u, ::SysStringLen(V_BSTR(outOfRange.Get()))) << index;
    }
    ComPtr<IRIRevuvu2> control = EarlyBound();
    ASSERT_TRUE(control);
    BSTR early = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0xdeadbeef));
    EXPECT_EQ(S_OK, control->get_DeviceName(-1, &early));
    EXPECT_EQ(nullptr, early);
}

TEST_F(LateBoundControl, LongLongPropertiesComeBackAsI8) {
    ASSERT_EQ(S_OK, Put(L"WindowHandle", I4(-2)));
    UniqueVariant handle;
    ASSERT_NO_FATAL_FAILURE(Get(L"WindowHandle", VT_I8, handle.Get()));
    EXPECT_EQ(-2, V_I8(handle.Get()));
    for (const wchar_t* name : {L"CurrentSample", L"SamplesSend"}) {
        UniqueVariant value;
        ASSERT_NO_FATAL_FAILURE(Get(name, VT_I8, value.Get()));
        EXPECT_EQ(0, V_I8(value.Get())) << name;
    }
}

// The control stores a VARIANT_BOOL exactly as given. An early-bound caller
// and a late-bound one passing VT_BOOL get that; a late-bound integer goes
// through the type information's coercion first, which makes every nonzero
// value VARIANT_TRUE (what scripts see).
TEST_F(LateBoundControl, RequestEnabledKeepsWhatReachesTheControl) {
    ComPtr<IRIRevuvu2> control = EarlyBound();
    ASSERT_TRUE(control);
    EXPECT_EQ(1, GetBool(L"RequestEnabled")) << "the default is 1, not VARIANT_TRUE";

    ASSERT_EQ(S_OK, control->put_RequestEnabled(5));
    VARIANT_BOOL early = 0x1234;
    ASSERT_EQ(S_OK, control->get_RequestEnabled(&early));
    EXPECT_EQ(5, early);
    EXPECT_EQ(5, GetBool(L"RequestEnabled"));

    ASSERT_EQ(S_OK, Put(L"RequestEnabled", I4(5)));
    EXPECT_EQ(VARIANT_TRUE, GetBool(L"RequestEnabled"));

    VARIANT raw;
    ::VariantInit(&raw);
    V_VT(&raw) = VT_BOOL;
    V_BOOL(&raw) = 7;
    ASSERT_EQ(S_OK, Put(L"RequestEnabled", raw));
    EXPECT_EQ(7, GetBool(L"RequestEnabled"));

    ASSERT_EQ(S_OK, Put(L"RequestEnabled", I4(0)));
    EXPECT_EQ(VARIANT_FALSE, GetBool(L"RequestEnabled"));
}

// ------------------------------------------------------------------ SetParam with a value that cannot be copied

// A record whose copy fails with a code of its own, so the code that comes
// back can only be the copy's.
constexpr HRESULT kRecordCopyFailed = static_cast<HRESULT>(0x8004CAFE);

class FailingRecordInfo : public IRecordInfo {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!::IsEqualIID(riid, IID_IUnknown) && !::IsEqualIID(riid, IID_IRecordInfo)) return E_NOINTERFACE;
        *out = static_cast<IRecordInfo*>(this);
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(::InterlockedDecrement(&m_refs)); }
    STDMETHODIMP RecordInit(PVOID) override { return S_OK; }
    STDMETHODIMP RecordClear(PVOID) override { return S_OK; }
    STDMETHODIMP RecordCopy(PVOID, PVOID) override {
        ++copies;
        return kRecordCopyFailed;
    }
    STDMETHODIMP GetGuid(GUID* guid) override {
        *guid = GUID_NULL;
        return S_OK;
    }
    STDMETHODIMP GetName(BSTR* name) override {
        *name = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetSize(ULONG* size) override {
        *size = sizeof(m_record);
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(ITypeInfo** info) override {
        *info = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetField(PVOID, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetFieldNoCopy(PVOID, LPCOLESTR, VARIANT*, PVOID*) override { return E_NOTIMPL; }
    STDMETHODIMP PutField(ULONG, PVOID, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP PutFieldNoCopy(ULONG, PVOID, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP GetFieldNames(ULONG*, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP_(BOOL) IsMatchingType(IRecordInfo*) override { return FALSE; }
    STDMETHODIMP_(PVOID) RecordCreate() override { return nullptr; }
    STDMETHODIMP RecordCreateCopy(PVOID, PVOID*) override { return E_NOTIMPL; }
    STDMETHODIMP RecordDestroy(PVOID) override { return E_NOTIMPL; }

    VARIANT Value() {
        VARIANT v;
        ::VariantInit(&v);
        V_VT(&v) = VT_RECORD;
        V_RECORDINFO(&v) = this;
        V_RECORD(&v) = &m_record;
        return v;
    }
    LONG refs() const { return m_refs; }
    int copies = 0;

private:
    LONG m_refs = 1;
    LONG m_record = 0;
};

struct GetParamJob {
    IRIRevuvu2* control;
    HRESULT hr;
    VARTYPE vt;
};

DWORD WINAPI GetParamThread(void* p) {
    auto* job = static_cast<GetParamJob*>(p);
    UniqueBstr name(::SysAllocString(L"x"));
    UniqueVariant value;
    job->hr = job->control->GetParam(name.Get(), value.Get());
    job->vt = V_VT(value.Get());
    return 0;
}

// Calls GetParam on another thread, straight through the interface as the
// control's own worker threads do: it returns only if the object lock is free.
HRESULT GetParamOnAnotherThread(IRIRevuvu2* control) {
    static GetParamJob job;  // outlives a thread that never returns
    job = GetParamJob{control, E_FAIL, 0x7EAD};
    HANDLE thread = ::CreateThread(nullptr, 0, &GetParamThread, &job, 0, nullptr);
    if (!thread) return HRESULT_FROM_WIN32(::GetLastError());
    const DWORD wait = ::WaitForSingleObject(thread, 5000);
    ::CloseHandle(thread);
    if (wait != WAIT_OBJECT_0) return E_ABORT;  // the object lock is still held
    if (SUCCEEDED(job.hr) && job.vt != VT_EMPTY) return E_UNEXPECTED;
    return job.hr;
}

VARIANT Bstr(BSTR s) {
    VARIANT v;
    ::VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = s;
    return v;
}

// SetParam copies its value and returns the copy's failing code; the next
// call, on another thread too, proceeds (the object lock was released).
TEST_F(LateBoundControl, SetParamReturnsTheFailedCopysCode) {
    ComPtr<IRIRevuvu2> control = EarlyBound();
    ASSERT_TRUE(control);
    UniqueBstr name(::SysAllocString(L"x"));

    VARIANT invalidType;
    ::VariantInit(&invalidType);
    V_VT(&invalidType) = 0x7FFF;
    EXPECT_EQ(DISP_E_BADVARTYPE, control->SetParam(name.Get(), invalidType));
    EXPECT_EQ(S_OK, GetParamOnAnotherThread(control.Get()));

    FailingRecordInfo record;
    EXPECT_EQ(kRecordCopyFailed, control->SetParam(name.Get(), record.Value()));
    EXPECT_EQ(1, record.copies);
    EXPECT_EQ(1, record.refs()) << "the failed copy was not cleared";
    EXPECT_EQ(S_OK, GetParamOnAnotherThread(control.Get()));
    EXPECT_EQ(S_OK, control->SetParam(name.Get(), I4(5)));
    EXPECT_EQ(S_OK, Invoke(IdOf(L"SetParam"), DISPATCH_METHOD, {Bstr(name.Get()), I4(5)}, nullptr, nullptr));
}

// Late-bound, such a value never reaches the control: the type information's
// Invoke rejects an invalid type itself and copies a VARIANT argument before
// the call, so the caller gets the copy's code without an exception. A value
// passed by reference (VT_VARIANT | VT_BYREF) reaches the control as the
// reference, whose copy copies the pointer and succeeds.
TEST_F(LateBoundControl, UncopyableValuesStopInTheTypeInformationsInvoke) {
    UniqueBstr name(::SysAllocString(L"x"));
    VARIANT invalidType;
    ::VariantInit(&invalidType);
    V_VT(&invalidType) = 0x7FFF;
    ExcepInfo direct;
    EXPECT_EQ(DISP_E_BADVARTYPE,
              Invoke(IdOf(L"SetParam"), DISPATCH_METHOD, {Bstr(name.Get()), invalidType}, nullptr, &direct.info));
    EXPECT_EQ(0, direct.info.scode) << "no exception: the control was not called";

    FailingRecordInfo record;
    ExcepInfo copied;
    EXPECT_EQ(kRecordCopyFailed,
              Invoke(IdOf(L"SetParam"), DISPATCH_METHOD, {Bstr(name.Get()), record.Value()}, nullptr, &copied.info));
    EXPECT_EQ(0, copied.info.scode);
    EXPECT_EQ(1, record.copies);

    VARIANT byRef;
    ::VariantInit(&byRef);
    V_VT(&byRef) = VT_VARIANT | VT_BYREF;
    V_VARIANTREF(&byRef) = &invalidType;
    EXPECT_EQ(S_OK, Invoke(IdOf(L"SetParam"), DISPATCH_METHOD, {Bstr(name.Get()), byRef}, nullptr, nullptr));
    EXPECT_EQ(VARIANT_FALSE, GetBool(L"IsStarted"));
}

}  // namespace
