// The library's dual interfaces as a late-bound caller sees them: created by
// ProgID through COM, reached only through IDispatch and the registered type
// library, errors down to the EXCEPINFO.
#include <gtest/gtest.h>

#include "media_interfaces.h"

#include <oleauto.h>

#include <string>
#include <vector>

#include "com/comptr.h"
#include "medialib/errors.h"
#include "medialib/library_ids.h"
#include "tavelmedia.h"
#include "wav_builder.h"

using namespace mediatest;
using tavel::ComPtr;
namespace media = tavel::media;

namespace {

class MediaLateBinding : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { ::CoUninitialize(); }
};

ComPtr<IDispatch> CreateByProgId(const wchar_t* progId) {
    CLSID clsid = {};
    EXPECT_EQ(::CLSIDFromProgID(progId, &clsid), S_OK);
    ComPtr<IDispatch> d;
    EXPECT_EQ(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, d.PutVoid()), S_OK);
    return d;
}

DISPID IdOf(IDispatch* d, const wchar_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 12345;
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << "no member";
    return id;
}

// Calls a member by name with arguments given in source order.
HRESULT Call(IDispatch* d, const wchar_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result,
             EXCEPINFO* excep = nullptr) {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    EXCEPINFO local = {};
    UINT argErr = 0;
    if (result) ::VariantInit(result);
    const HRESULT hr = d->Invoke(IdOf(d, name), IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result,
                                 excep ? excep : &local, &argErr);
    if (!excep) {
        ::SysFreeString(local.bstrSource);
        ::SysFreeString(local.bstrDescription);
        ::SysFreeString(local.bstrHelpFile);
    }
    for (VARIANT& v : args) ::VariantClear(&v);
    return hr;
}

VARIANT Str(const std::wstring& s) {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = ::SysAllocString(s.c_str());
    return v;
}
VARIANT Int(LONG n) {
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = n;
    return v;
}

}  // namespace

// The registered type library describes IWaveReader as a dual interface
// with its members in order.
TEST_F(MediaLateBinding, WaveReaderTypeInfoIsDual) {
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(::LoadRegTypeLib(media::kLibidTavelMedia, 1, 0, 0, lib.Put()), S_OK);
    ComPtr<ITypeInfo> dispInfo;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IWaveReader, dispInfo.Put()), S_OK);
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(dispInfo->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->typekind, TKIND_DISPATCH);
    EXPECT_TRUE(ta->wTypeFlags & TYPEFLAG_FDUAL);
    dispInfo->ReleaseTypeAttr(ta);

    // The vtable half of the dual interface: IDispatch's seven slots, then ours.
    HREFTYPE ref = 0;
    ASSERT_EQ(dispInfo->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), S_OK);
    ComPtr<ITypeInfo> info;
    ASSERT_EQ(dispInfo->GetRefTypeInfo(ref, info.Put()), S_OK);
    ASSERT_EQ(info->GetTypeAttr(&ta), S_OK);
    EXPECT_EQ(ta->typekind, TKIND_INTERFACE);
    const struct {
        const wchar_t* name;
        INVOKEKIND kind;
    } members[] = {{L"Open", INVOKE_FUNC},           {L"Close", INVOKE_FUNC},
                   {L"Format", INVOKE_PROPERTYGET},  {L"LengthFrames", INVOKE_PROPERTYGET},
                   {L"PositionFrames", INVOKE_PROPERTYGET}, {L"DurationMs", INVOKE_PROPERTYGET},
                   {L"Read", INVOKE_FUNC}};
    EXPECT_EQ(ta->cFuncs, 7);
    EXPECT_EQ(ta->cbSizeVft, (7 + 7) * sizeof(void*));
    info->ReleaseTypeAttr(ta);
    for (UINT i = 0; i < 7; ++i) {
        FUNCDESC* fd = nullptr;
        ASSERT_EQ(info->GetFuncDesc(i, &fd), S_OK);
        BSTR name = nullptr;
        UINT count = 0;
        EXPECT_EQ(info->GetNames(fd->memid, &name, 1, &count), S_OK);
        EXPECT_EQ(std::wstring(name ? name : L""), members[i].name);
        EXPECT_EQ(fd->invkind, members[i].kind) << i;
        EXPECT_EQ(fd->oVft, static_cast<SHORT>((7 + i) * sizeof(void*)));
        ::SysFreeString(name);
        info->ReleaseFuncDesc(fd);
    }
}

// A caller with nothing but IDispatch opens a file, reads its length and its blocks.
TEST_F(MediaLateBinding, WaveReaderThroughIDispatch) {
    const Record r = Plain(WAVE_FORMAT_PCM, 22050, 1, 16);
    const Bytes data = Noise(2 * 40, 8);
    TempFile file(SimpleWav(r, data));
    for (const wchar_t* progId : {media::kProgIdWaveReader, media::kProgIdWaveReaderCurrent}) {
        ComPtr<IDispatch> reader = CreateByProgId(progId);
        ASSERT_TRUE(reader);
        VARIANT v;
        EXPECT_EQ(Call(reader.Get(), L"Open", DISPATCH_METHOD, {Str(file.Path())}, &v), S_OK);
        EXPECT_EQ(Call(reader.Get(), L"LengthFrames", DISPATCH_PROPERTYGET, {}, &v), S_OK);
        EXPECT_EQ(v.vt, VT_I4);
        EXPECT_EQ(v.lVal, 40);
        EXPECT_EQ(Call(reader.Get(), L"DurationMs", DISPATCH_PROPERTYGET, {}, &v), S_OK);
        EXPECT_EQ(v.vt, VT_R8);
        EXPECT_DOUBLE_EQ(v.dblVal, 40 * 1000.0 / 22050);

        Bytes got;
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(Call(reader.Get(), L"Read", DISPATCH_METHOD, {Int(17)}, &v), S_OK);
            ASSERT_EQ(v.vt, VT_UNKNOWN);
            ASSERT_NE(v.punkVal, nullptr);
            ComPtr<IDataBlock> block;
            ASSERT_EQ(v.punkVal->QueryInterface(IID_IDataBlock, block.PutVoid()), S_OK);
            BYTE* p = nullptr;
            LONG size = -1;
            block->GetBuffer(&p);
            block->GetSize(&size);
            EXPECT_EQ(size, i < 2 ? 34 : (i == 2 ? 12 : 0));
            if (size > 0) got.insert(got.end(), p, p + size);
            ::VariantClear(&v);
        }
        EXPECT_EQ(got, data);
        EXPECT_EQ(Call(reader.Get(), L"PositionFrames", DISPATCH_PROPERTYGET, {}, &v), S_OK);
        EXPECT_EQ(v.lVal, 40);

        // A failure reaches the caller as an exception with the code and the description.
        EXCEPINFO excep = {};
        EXPECT_EQ(Call(reader.Get(), L"Read", DISPATCH_METHOD, {Int(0)}, &v, &excep), DISP_E_EXCEPTION);
        EXPECT_EQ(excep.scode, E_INVALIDARG);
        ::SysFreeString(excep.bstrSource);
        ::SysFreeString(excep.bstrDescription);
        ::SysFreeString(excep.bstrHelpFile);
        excep = {};
        EXPECT_EQ(Call(reader.Get(), L"Open", DISPATCH_METHOD, {Str(file.Path() + L".missing")}, &v, &excep),
                  DISP_E_EXCEPTION);
        EXPECT_EQ(excep.scode, media::kHrFileNotFound);
        EXPECT_EQ(std::wstring(excep.bstrSource ? excep.bstrSource : L""), L"tavelmedia.WaveReader.1");
        EXPECT_NE(std::wstring(excep.bstrDescription ? excep.bstrDescription : L"").find(L"not found"),
                  std::wstring::npos);
        ::SysFreeString(excep.bstrSource);
        ::SysFreeString(excep.bstrDescription);
        ::SysFreeString(excep.bstrHelpFile);
        EXPECT_EQ(Call(reader.Get(), L"Close", DISPATCH_METHOD, {}, &v), S_OK);
        EXPECT_EQ(reader.Detach()->Release(), 0u);
    }
}
