// The library's dual interfaces as a late-bound caller sees them: created by
// ProgID through COM, reached only through IDispatch and the registered type
// library, errors down to the EXCEPINFO.
#include <gtest/gtest.h>

#include "media_interfaces.h"

#include <oleauto.h>

#include <string>
#include <vector>

#include "com/comptr.h"
#include "support/process_start.h"
#include "medialib/errors.h"
#include "medialib/library_ids.h"
#include "tavelmedia.h"
#include "wav_builder.h"

using namespace mediatest;
using tavel::ComPtr;
namespace media = tavel::media;

namespace {

// Drives the registered reader, format and block objects by ProgID, name and VARIANT instead of
// through their C++ vtables. Two tests call from this process: one walks the type library, the
// other goes through Invoke with the helpers that look up, pack and release arguments. The third
// writes a script to a temporary file, runs it under cscript with a pipe for its output, and
// counts the "ok" lines that come back. COM has to be initialised on the test's thread and the
// library registered before anything here can work.
class MediaLateBinding : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    // Interface pointers must be gone by now. The tests keep them in locals, which end with the
    // test body; a ComPtr member of the fixture would be released only after COM had shut down.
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
    // GetIDsOfNames takes an array of non-const strings, hence the cast.
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 12345;
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << "no member";
    return id;
}

// Calls a member by name with arguments given in source order.
HRESULT Call(IDispatch* d, const wchar_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result,
             EXCEPINFO* excep = nullptr) {
    // IDispatch expects the last argument first. The copies are shallow: a BSTR in `reversed` is
    // the same string as in `args`, so only one of the two vectors may be cleared.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    // No named arguments are passed, which suits methods and property gets. A property put would
    // need its value named DISPID_PROPERTYPUT.
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    EXCEPINFO local = {};
    UINT argErr = 0;
    // Init overwrites without freeing: whatever an earlier call left in the result must already
    // have been released or taken over by the caller.
    if (result) ::VariantInit(result);
    const HRESULT hr = d->Invoke(IdOf(d, name), IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result,
                                 excep ? excep : &local, &argErr);
    // A caller that passes its own EXCEPINFO also takes over its three strings and frees them.
    if (!excep) {
        ::SysFreeString(local.bstrSource);
        ::SysFreeString(local.bstrDescription);
        ::SysFreeString(local.bstrHelpFile);
    }
    // The call consumes its arguments, so strings made by Str need no cleanup at the call site.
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

// Runs a script through cscript with the given arguments and gives what it printed.
std::string RunScript(const std::string& text, const wchar_t* extension, const std::wstring& argument) {
    wchar_t folder[MAX_PATH];
    ::GetTempPathW(MAX_PATH, folder);
    // The process id keeps simultaneous test runs apart. The extension separates the two scripts
    // of one run and also tells cscript which engine to use.
    const std::wstring path =
        std::wstring(folder) + L"tavelmedia-script-" + std::to_wstring(::GetCurrentProcessId()) + extension;
    // Opened without sharing, so the handle has to be closed before cscript can read the script.
    HANDLE f = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Failures in this function come back as ordinary text. CountOks then reports that text as a
    // bad line and also misses the final "done".
    if (f == INVALID_HANDLE_VALUE) return "cannot write the script";
    DWORD written = 0;
    ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(f);

    // Makes both pipe ends inheritable; the read end is then taken out again, because only the
    // write end is meant for the child.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0)) return "no pipe";
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    // Errors from the script engine share the pipe with the script's own lines, so they show up in
    // CountOks as failures.
    si.hStdError = writeEnd;
    si.hStdInput = nullptr;
    // The quotes keep paths with spaces whole. Without //nologo the banner would be judged as
    // script output.
    std::wstring command = L"cscript.exe //nologo \"" + path + L"\" \"" + argument + L"\"";
    PROCESS_INFORMATION pi = {};
    // StartProcess gives 0 on success. The parent's write end is closed straight afterwards, since
    // ReadFile sees the end of the output only once every write handle is gone.
    const BOOL started = tavel_test::StartProcess(command, TRUE, si, pi) == 0;
    ::CloseHandle(writeEnd);
    std::string out;
    if (started) {
        // The output is drained before waiting for the process: a child blocked on a full pipe
        // would never exit.
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
        ::WaitForSingleObject(pi.hProcess, 60000);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    } else {
        out = "cscript did not start";
    }
    ::CloseHandle(readEnd);
    ::DeleteFileW(path.c_str());
    // Scripts end their lines with CR LF, while CountOks splits at LF and compares "done" exactly.
    std::string clean;
    for (char c : out)
        if (c != '\r') clean += c;
    return clean;
}

// Judges a script's output: only "ok ..." lines, then "done"; gives the number of oks.
int CountOks(const std::string& out) {
    int oks = 0;
    bool done = false;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // A last line without a newline still counts. For "ok a\ndone" the second search finds
        // nothing, end becomes 9, the line is "done", and start moves to 10 and ends the loop.
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        EXPECT_FALSE(done) << "after done: " << line;
        if (line == "done")
            done = true;
        else if (line.rfind("ok ", 0) == 0)
            ++oks;
        else
            ADD_FAILURE() << line;
    }
    EXPECT_TRUE(done) << "the script stopped early:\n" << out;
    return oks;
}

// 40 frames of stereo 16-bit at 22050 Hz; the first frame is (0.5, -0.25).
Bytes ScriptWav() {
    Bytes data = Noise(2 * 2 * 40, 8);
    // Full scale is 32768, so 16384 reads back as 0.5 and -8192 as -0.25. Both are exact in
    // binary, which lets the scripts compare with plain equality.
    Put16(data.data(), 0, 16384);
    Put16(data.data(), 2, static_cast<uint16_t>(-8192));
    return SimpleWav(Plain(WAVE_FORMAT_PCM, 22050, 2, 16), data);
}

// Errors do not stop this script: they stay in Err until the next Check reports and clears them.
// Where an error is expected, its fields are therefore copied and Err cleared before Check is
// called. The rest of the file is 40 - 17 = 23 frames, read as 10, 10 and 3 before an empty block
// ends the loop. A sample of 2 is clipped to the largest 24-bit value, 8388607 / 8388608.
const char kVbScript[] = R"(Option Explicit
On Error Resume Next
Dim r, b, f, d, n, e
Sub Check(name, cond)
    If Err.Number <> 0 Then
        WScript.Echo "FAIL " & name & ": error " & Hex(Err.Number) & " " & Err.Description
        Err.Clear
    ElseIf cond Then
        WScript.Echo "ok " & name
    Else
        WScript.Echo "FAIL " & name
    End If
End Sub
Set r = CreateObject("tavelmedia.WaveReader")
Check "create reader", IsObject(r)
r.Open WScript.Arguments(0)
Check "open", True
Check "length", r.LengthFrames = 40
Check "duration", Abs(r.DurationMs - 40000 / 22050) < 1e-9
Set b = r.Read(17)
Check "block size", b.Size = 68
Check "block frames", b.Frames = 17
Check "first sample", b.GetSample(0, 0) = 0.5
Check "second sample", b.GetSample(0, 1) = -0.25
Set f = b.Format
Check "block format", f.SampleRate = 22050 And f.Channels = 2 And f.BitsPerSample = 16 And f.ChannelMask = 0
Set f = r.Format
Check "file format", f.BlockAlign = 4 And f.BytesPerSecond = 88200 And f.FormatTag = 1
Check "position", r.PositionFrames = 17
n = 0
Do
    Set e = r.Read(10)
    If e.Size = 0 Then Exit Do
    n = n + e.Frames
Loop
Check "rest", n = 23
Check "end block", r.Read(5).Size = 0
r.Read 0
n = Err.Number
Err.Clear
Check "zero frames raises", n = &H80070057
r.Open WScript.Arguments(0) & ".missing"
n = Err.Number
d = Err.Description
e = Err.Source
Err.Clear
Check "missing file code", n = &H80040A10
Check "missing file text", InStr(d, "not found") > 0
Check "missing file source", e = "tavelmedia.WaveReader.1"
Set f = CreateObject("tavelmedia.AudioFormat")
f.SampleRate = 48000
f.Channels = 1
f.BitsPerSample = 24
Check "format built", f.BlockAlign = 3 And f.BytesPerSecond = 144000
Set d = CreateObject("tavelmedia.DataBlock")
Set d.Format = f
d.Resize 10
Check "block built", d.Size = 30 And d.Frames = 10 And d.Format.SampleRate = 48000
d.SetSample 3, 0, 0.25
Check "sample written", d.GetSample(3, 0) = 0.25
d.SetSample 4, 0, 2
Check "sample clipped", d.GetSample(4, 0) = 8388607 / 8388608
d.GetSample 10, 0
n = Err.Number
Err.Clear
Check "outside raises", n = &H80070057
WScript.Echo "done"
)";

// Here an uncaught error ends the script before "done", which CountOks notices. The shift by zero
// turns the signed error number into an unsigned one, so that it can equal 0x80040A10. The
// remaining 23 frames arrive as 7, 7, 7 and 2.
const char kJScript[] = R"(var r = new ActiveXObject("tavelmedia.WaveReader");
function check(name, cond) { WScript.Echo((cond ? "ok " : "FAIL ") + name); }
r.Open(WScript.Arguments(0));
check("length", r.LengthFrames == 40);
var b = r.Read(17);
check("block", b.Size == 68 && b.Frames == 17 && b.GetSample(0, 0) == 0.5);
check("format", b.Format.SampleRate == 22050 && r.Format.Channels == 2);
var n = 0;
for (;;) { var e = r.Read(7); if (e.Size == 0) break; n += e.Frames; }
check("rest", n == 23);
try { r.Open(WScript.Arguments(0) + ".missing"); check("missing raises", false); }
catch (x) { check("missing raises", (x.number >>> 0) == 0x80040A10 && x.description.indexOf("not found") >= 0); }
var f = new ActiveXObject("tavelmedia.AudioFormat");
f.SampleRate = 8000; f.Channels = 2; f.BitsPerSample = 8;
var d = new ActiveXObject("tavelmedia.DataBlock");
d.Format = f;
d.Resize(4);
d.SetSample(1, 1, -0.5);
check("filled", d.Size == 8 && d.GetSample(1, 1) == -0.5 && d.GetSample(0, 0) == 0);
WScript.Echo("done");
)";

}  // namespace

// VBScript and JScript use the reader, the format object and the data block.
TEST_F(MediaLateBinding, ScriptsUseReaderFormatAndBlock) {
    TempFile wav(ScriptWav());
    // These totals are the numbers of checks in the scripts and must change with them. They also
    // catch a check that was skipped without printing anything.
    EXPECT_EQ(CountOks(RunScript(kVbScript, L".vbs", wav.Path())), 22);
    EXPECT_EQ(CountOks(RunScript(kJScript, L".js", wav.Path())), 6);
}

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
    // For a dual interface, index -1 asks the dispatch description for its vtable counterpart.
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
    // cFuncs leaves out inherited methods, but the vtable size includes them: 14 slots, or 112
    // bytes with 8-byte pointers.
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
        // Open sits in slot 7 and Read in slot 13. A member inserted or moved in the interface
        // shifts these offsets and breaks callers already compiled against it.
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
        // 40 frames in reads of 17 give 17, 17, 6 and 0 frames, at 2 bytes each: 34, 34, 12 and 0
        // bytes. The fourth read shows that the end is an empty block and not an error.
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(Call(reader.Get(), L"Read", DISPATCH_METHOD, {Int(17)}, &v), S_OK);
            // Late-bound, the block comes as an object scripts can call.
            const VARTYPE vt = v.vt;
            // Attach takes over the reference held by the VARIANT, which is then marked empty so
            // that it no longer claims it. This happens before the assertions, so an early return
            // still releases the block.
            ComPtr<IUnknown> result;
            result.Attach(v.punkVal);
            v.vt = VT_EMPTY;
            ASSERT_EQ(vt, VT_DISPATCH);
            ASSERT_NE(result.Get(), nullptr);
            ComPtr<IDataBlock> block;
            ASSERT_EQ(result.As(block), S_OK);
            ComPtr<IScriptDataBlock> script;
            ASSERT_EQ(result.As(script), S_OK);
            // Compares the raw pointers without a QueryInterface: the VARIANT must carry the
            // IDispatch of the scriptable interface itself.
            EXPECT_EQ(result.Get(), static_cast<IUnknown*>(static_cast<IDispatch*>(script.Get())));
            BYTE* p = nullptr;
            LONG size = -1;
            block->GetBuffer(&p);
            block->GetSize(&size);
            EXPECT_EQ(size, i < 2 ? 34 : (i == 2 ? 12 : 0));
            if (size > 0) got.insert(got.end(), p, p + size);
        }
        EXPECT_EQ(got, data);
        EXPECT_EQ(Call(reader.Get(), L"PositionFrames", DISPATCH_PROPERTYGET, {}, &v), S_OK);
        EXPECT_EQ(v.lVal, 40);

        // A failure reaches the caller as an exception with the code and the description.
        EXCEPINFO excep = {};
        // Invoke itself returns only DISP_E_EXCEPTION; the method's own HRESULT travels in scode.
        EXPECT_EQ(Call(reader.Get(), L"Read", DISPATCH_METHOD, {Int(0)}, &v, &excep), DISP_E_EXCEPTION);
        EXPECT_EQ(excep.scode, E_INVALIDARG);
        ::SysFreeString(excep.bstrSource);
        ::SysFreeString(excep.bstrDescription);
        ::SysFreeString(excep.bstrHelpFile);
        excep = {};
        EXPECT_EQ(Call(reader.Get(), L"Open", DISPATCH_METHOD, {Str(file.Path() + L".missing")}, &v, &excep),
                  DISP_E_EXCEPTION);
        EXPECT_EQ(excep.scode, media::kHrFileNotFound);
        // The source is the versioned name whichever of the two ProgIDs created the reader.
        EXPECT_EQ(std::wstring(excep.bstrSource ? excep.bstrSource : L""), L"tavelmedia.WaveReader.1");
        EXPECT_NE(std::wstring(excep.bstrDescription ? excep.bstrDescription : L"").find(L"not found"),
                  std::wstring::npos);
        ::SysFreeString(excep.bstrSource);
        ::SysFreeString(excep.bstrDescription);
        ::SysFreeString(excep.bstrHelpFile);
        EXPECT_EQ(Call(reader.Get(), L"Close", DISPATCH_METHOD, {}, &v), S_OK);
        // A count of zero shows that no block, failed call or earlier Invoke still holds the
        // reader.
        EXPECT_EQ(reader.Detach()->Release(), 0u);
    }
}
