// A stand-in for Windows Script Host's cscript, for the sample tests: it runs
// a .vbs or .js file unchanged with a WScript object that has the members the
// samples use, among them the two that Wine 8's cscript lacks: Sleep and
// ConnectObject (Wine's raises error 445 for both). With them the samples'
// event path runs under Wine as it runs on Windows.
//
//     script_host.exe SCRIPT [arguments...]
//
// WScript members: Echo, Arguments (Item, Count, length), Sleep,
// ConnectObject, DisconnectObject, Quit. ConnectObject finds the object's
// default source interface in its class's type information (IProvideClassInfo
// where the object has it, else the coclass of its type library whose default
// interface the object's IDispatch is) and connects a sink that calls the
// script's PREFIX + event name functions.
//
// The control calls sinks on a thread of its own. A script engine belongs to
// the thread that runs the script, so the sink posts each event to that
// thread, which runs the handler inside WScript.Sleep, as a single-threaded
// host does with calls that reach it from other threads.
//
// Exit code 0, or 1 after a script error (reported on standard error as
// "script_host: FILE(line, column): description (0x...)"), or the Quit code.
#include <windows.h>
#include <activscp.h>
#include <ocidl.h>
#include <oleauto.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// Runs one script to its end on the main thread and funnels the events of connected objects into
// that thread. wmain prepares the message queue and the COM apartment; Run then creates the
// engine, gives it WScript through Site and connects it, which executes the script. The script's
// calls arrive in WScriptObject::Invoke, where ConnectObject builds an EventSink and records it in
// g_sinks. An event from another thread becomes a kEventMessage that SleepRunningEvents takes out
// and hands to the sink, which calls the handler. g_scriptThread must be set before a sink is
// connected, and g_scriptDispatch before the script starts, or handlers cannot be reached.
constexpr UINT kEventMessage = WM_APP + 1;
// Written once in wmain, before COM starts and before any sink exists, and only read afterwards,
// so sinks on other threads read it without a lock.
DWORD g_scriptThread = 0;
IDispatch* g_scriptDispatch = nullptr;  // the script's global functions
// Goes from 0 to 1 on a script error or a failed parse and is never set back. Quit bypasses it and
// passes its own code to ExitProcess.
int g_exitCode = 0;
std::wstring g_scriptPath;

// Converts to UTF-8 in two calls: the first returns the byte count, the second fills a buffer of
// that size. The length is passed explicitly, so no terminator is counted. Empty text yields 0
// bytes and prints just the newline.
void Print(FILE* to, const std::wstring& text) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                                          nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], bytes, nullptr, nullptr);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), to);
    // Flushed line by line, so output and errors appear in the order they were written even when
    // both streams go to the same place.
    std::fflush(to);
}

// The argument as the script gave it (scripts pass variables by reference).
HRESULT ArgAs(const DISPPARAMS* params, UINT index, VARTYPE type, VARIANT* out) {
    VariantInit(out);
    if (!params || index >= params->cArgs) return DISP_E_BADPARAMCOUNT;
    VARIANT plain;
    VariantInit(&plain);
    // DISPPARAMS holds arguments last to first, so the script's argument number index sits at
    // cArgs - 1 - index. For ConnectObject object, prefix there are two: index 0 reads rgvarg[1],
    // the object, and index 1 reads rgvarg[0], the prefix. VariantCopyInd also follows a
    // by-reference VARIANT to its value.
    HRESULT hr = VariantCopyInd(&plain, &params->rgvarg[params->cArgs - 1 - index]);
    // The conversion works on the private copy, so the script's own variable keeps its type. On
    // success the caller owns what out holds and must clear it; on failure out is empty, because
    // it was initialized first.
    if (SUCCEEDED(hr)) hr = VariantChangeType(out, &plain, 0, type);
    VariantClear(&plain);
    return hr;
}

// Runs the handler PREFIX + name if the script has one.
void FireToScript(const std::wstring& handler) {
    // Null until Run has fetched the script's dispatch and again after the run; an event in either
    // period is dropped.
    if (!g_scriptDispatch) return;
    LPOLESTR name = const_cast<LPOLESTR>(handler.c_str());
    DISPID id = DISPID_UNKNOWN;
    // A script need not handle every event: a name it does not define ends here without an error.
    if (FAILED(g_scriptDispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id))) return;
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    // The handler is called with no arguments, so it must be declared without parameters. The
    // result of the call is not examined; errors inside a handler are reported by the engine
    // through Site::OnScriptError.
    g_scriptDispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr);
    VariantClear(&result);
}

// A minimal IDispatch whose members are looked up in a table of names.
class TableDispatch : public IDispatch {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = InterlockedDecrement(&m_refs);
        // Objects of this class must come from new. The virtual destructor makes this delete run
        // the derived class's cleanup, such as WScriptObject giving back its Arguments.
        if (left == 0) delete this;
        return left;
    }
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (count) *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return DISP_E_BADINDEX; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (!names || !ids || count == 0) return E_INVALIDARG;
        // Preset so that a failed lookup leaves no stale id behind. names[0] is the member;
        // further names would be its parameters, which the table does not know, so a request for
        // more than one name fails even when the member itself is found.
        for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
        for (const Member& m : m_members)
            if (_wcsicmp(m.name, names[0]) == 0) {
                ids[0] = m.id;
                return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
            }
        return DISP_E_UNKNOWNNAME;
    }

protected:
    struct Member {
        const wchar_t* name;
        DISPID id;
    };
    explicit TableDispatch(std::vector<Member> members) : m_members(std::move(members)) {}
    virtual ~TableDispatch() = default;

private:
    // Starts at 1: whoever creates the object already owns a reference and must release it.
    LONG m_refs = 1;
    std::vector<Member> m_members;
};

// The script's command-line arguments as a read-only collection. Item carries DISPID_VALUE, which
// makes it the default member, so args(0) and args.Item(0) reach the same code.
class Arguments final : public TableDispatch {
public:
    explicit Arguments(std::vector<std::wstring> args)
        : TableDispatch({{L"Item", DISPID_VALUE}, {L"Count", 1}, {L"length", 2}}), m_args(std::move(args)) {}

    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                        UINT*) override {
        if (id == DISPID_VALUE) return Item(params, 0, result);
        if (id == 1 || id == 2) {
            if (result) {
                V_VT(result) = VT_I4;
                V_I4(result) = static_cast<LONG>(m_args.size());
            }
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

    // Also called directly by WScriptObject for Arguments(i). It fails when the argument is
    // missing or cannot be turned into a number.
    HRESULT Item(DISPPARAMS* params, UINT index, VARIANT* result) {
        VARIANT which;
        HRESULT hr = ArgAs(params, index, VT_I4, &which);
        if (FAILED(hr)) return hr;
        // The negative test must come before the cast, since -1 as a size_t would be a huge index.
        // With two arguments 0 and 1 are valid, while 2 and -1 give DISP_E_BADINDEX.
        if (V_I4(&which) < 0 || static_cast<size_t>(V_I4(&which)) >= m_args.size()) return DISP_E_BADINDEX;
        if (result) {
            V_VT(result) = VT_BSTR;
            // A fresh string, because a VARIANT result belongs to the caller, who frees it.
            V_BSTR(result) = SysAllocString(m_args[static_cast<size_t>(V_I4(&which))].c_str());
        }
        return S_OK;
    }

private:
    std::vector<std::wstring> m_args;
};

// One connection made by ConnectObject. Kept to the end of the run, so a
// posted event never finds it freed.
class EventSink final : public IDispatch {
public:
    EventSink(IID source, ITypeInfo* info, std::wstring prefix)
        : m_source(source), m_info(info), m_prefix(std::move(prefix)) {
        // The sink holds its own reference, since ConnectObject releases its one right after the
        // constructor.
        m_info->AddRef();
    }

    // Counted reference taken in ConnectObject after Advise succeeded and given back in
    // Disconnect. It is set and cleared together with point.
    IDispatch* object = nullptr;  // what was connected, for DisconnectObject
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // A connection point commonly asks for its own source interface in Advise. The sink
        // answers with its IDispatch, which suits a dispinterface, whose events all arrive through
        // Invoke.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, m_source)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_refs); }  // owned by the host
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (count) *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return DISP_E_BADINDEX; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

    // Any thread: handed to the script's thread, which runs it in Sleep.
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        // Only the sink pointer and the DISPID travel in the message. The event's parameters
        // belong to the caller and are valid only during this call, so they are not passed on. A
        // posted event returns S_OK before its handler has run, so the source does not wait for
        // the script.
        if (GetCurrentThreadId() == g_scriptThread)
            Fire(id);
        else
            PostThreadMessageW(g_scriptThread, kEventMessage, reinterpret_cast<WPARAM>(this), static_cast<LPARAM>(id));
        return S_OK;
    }

    // On the script's thread.
    void Fire(DISPID id) {
        // A message can still be in the queue when the script disconnects. The sink itself stays
        // alive, and the null point tells it to ignore such a message.
        if (!point) return;  // disconnected meanwhile
        BSTR name = nullptr;
        UINT got = 0;
        // The source interface's type information turns the DISPID back into the event's name.
        // With the prefix "Dev_" and an event called Stopped, the handler looked up is
        // Dev_Stopped.
        if (FAILED(m_info->GetNames(id, &name, 1, &got)) || got == 0) return;
        const std::wstring handler = m_prefix + name;
        SysFreeString(name);
        FireToScript(handler);
    }

    // Safe to repeat: the first call clears point, and later ones return at once. DisconnectObject
    // and the cleanup in Run may therefore both reach the same sink.
    void Disconnect() {
        if (!point) return;
        point->Unadvise(cookie);
        point->Release();
        point = nullptr;
        if (object) object->Release();
        object = nullptr;
    }

private:
    LONG m_refs = 1;
    IID m_source;
    ITypeInfo* m_info;
    std::wstring m_prefix;
};

// Entries are added by ConnectObject and not removed on disconnect, because queued messages carry
// raw sink pointers.
std::vector<EventSink*> g_sinks;

// Finds the coclass's first interface whose flags, limited to mask, equal flags. With flags and
// mask both default plus source, only the default event interface matches; with flags default
// alone under the same mask, the source bit must be clear, which selects the default incoming
// interface. On success the caller owns *found.
bool ImplementsAs(ITypeInfo* coclass, int flags, int mask, ITypeInfo** found) {
    TYPEATTR* attr = nullptr;
    if (FAILED(coclass->GetTypeAttr(&attr))) return false;
    // Copied out because the TYPEATTR must not be read once it has been released.
    const WORD count = attr->cImplTypes;
    coclass->ReleaseTypeAttr(attr);
    for (UINT i = 0; i < count; ++i) {
        INT implFlags = 0;
        HREFTYPE ref = 0;
        if (FAILED(coclass->GetImplTypeFlags(i, &implFlags)) || (implFlags & mask) != flags) continue;
        if (SUCCEEDED(coclass->GetRefTypeOfImplType(i, &ref)) && SUCCEEDED(coclass->GetRefTypeInfo(ref, found)))
            return true;
    }
    return false;
}

// Yields GUID_NULL when the attributes cannot be read.
GUID GuidOf(ITypeInfo* info) {
    GUID guid = GUID_NULL;
    TYPEATTR* attr = nullptr;
    if (SUCCEEDED(info->GetTypeAttr(&attr))) {
        guid = attr->guid;
        info->ReleaseTypeAttr(attr);
    }
    return guid;
}

constexpr int kDefaultSource = IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE;

// The type information of the object's default source interface.
HRESULT FindDefaultSource(IDispatch* object, ITypeInfo** source) {
    *source = nullptr;
    IProvideClassInfo* provide = nullptr;
    // The direct way: the object names its own coclass. If it lacks the interface, or its class
    // lists no default source, the search through the type library below takes over.
    if (SUCCEEDED(object->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&provide)))) {
        ITypeInfo* coclass = nullptr;
        const HRESULT hr = provide->GetClassInfo(&coclass);
        provide->Release();
        if (SUCCEEDED(hr)) {
            const bool found = ImplementsAs(coclass, kDefaultSource, kDefaultSource, source);
            coclass->Release();
            if (found) return S_OK;
        }
    }
    ITypeInfo* own = nullptr;
    ITypeLib* library = nullptr;
    UINT index = 0;
    HRESULT hr = object->GetTypeInfo(0, LOCALE_USER_DEFAULT, &own);
    if (FAILED(hr)) return hr;
    // The library can hold several coclasses, so the object's own is recognized by comparing this
    // interface with each one's default incoming interface.
    const GUID interfaceId = GuidOf(own);
    hr = own->GetContainingTypeLib(&library, &index);
    own->Release();
    if (FAILED(hr)) return hr;
    // Stays the result when no coclass in the library fits.
    hr = E_NOINTERFACE;
    for (UINT i = 0, n = library->GetTypeInfoCount(); i < n && !*source; ++i) {
        TYPEKIND kind;
        ITypeInfo* coclass = nullptr;
        if (FAILED(library->GetTypeInfoType(i, &kind)) || kind != TKIND_COCLASS) continue;
        if (FAILED(library->GetTypeInfo(i, &coclass))) continue;
        ITypeInfo* primary = nullptr;
        if (ImplementsAs(coclass, IMPLTYPEFLAG_FDEFAULT, kDefaultSource, &primary)) {
            if (IsEqualGUID(GuidOf(primary), interfaceId) && ImplementsAs(coclass, kDefaultSource, kDefaultSource, source))
                hr = S_OK;
            primary->Release();
        }
        coclass->Release();
    }
    library->Release();
    return hr;
}

HRESULT ConnectObject(IDispatch* object, const std::wstring& prefix) {
    ITypeInfo* source = nullptr;
    HRESULT hr = FindDefaultSource(object, &source);
    if (FAILED(hr)) return hr;
    // One id serves two purposes: it selects the connection point, and it is the interface the
    // sink admits to in QueryInterface.
    const IID sourceId = GuidOf(source);
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    hr = object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (SUCCEEDED(hr)) {
        hr = container->FindConnectionPoint(sourceId, &point);
        container->Release();
    }
    if (FAILED(hr)) {
        source->Release();
        return hr;
    }
    auto* sink = new EventSink(sourceId, source, prefix);
    source->Release();
    // The cookie identifies this connection and is what Unadvise needs later. The sink's point is
    // still null here, so an event fired on this thread from within Advise is ignored.
    hr = point->Advise(sink, &sink->cookie);
    if (FAILED(hr)) {
        point->Release();
        return hr;  // the sink stays (a few bytes) so nothing dangles
    }
    sink->point = point;
    sink->object = object;
    // Keeps the object alive while it is connected, so DisconnectObject can compare against it
    // even if the script has dropped its own variable.
    object->AddRef();
    g_sinks.push_back(sink);
    return S_OK;
}

// Waits, running the events that other threads posted meanwhile.
void SleepRunningEvents(DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        MSG msg;
        // The queue is emptied before the time is checked, so Sleep 0 still runs the events
        // already waiting, and ms is a minimum, not an exact time. A handler may itself call
        // Sleep, which enters this loop again.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // A posted thread message has no window, and DispatchMessageW would discard it, so it
            // is handled here. Window messages must still be dispatched: COM delivers calls into a
            // single-threaded apartment through a hidden window.
            if (msg.message == kEventMessage && !msg.hwnd)
                reinterpret_cast<EventSink*>(msg.wParam)->Fire(static_cast<DISPID>(msg.lParam));
            else
                DispatchMessageW(&msg);
        }
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to
        // 0x00000010 gives 0x20, or 32 ms.
        const DWORD spent = GetTickCount() - start;
        if (spent >= ms) return;
        // Wakes for a new message or when the rest of the time is over: of 500 ms with 120 spent,
        // it waits at most 380. The test above ensures the difference is not below zero.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, ms - spent, QS_ALLINPUT);
    }
}

// The object scripts know as WScript. It takes over the caller's reference to args and releases it
// in its destructor. The ids in the name table must match the cases in Invoke.
class WScriptObject final : public TableDispatch {
public:
    explicit WScriptObject(Arguments* args)
        : TableDispatch({{L"Echo", 1},
                         {L"Arguments", 2},
                         {L"Sleep", 3},
                         {L"ConnectObject", 4},
                         {L"DisconnectObject", 5},
                         {L"Quit", 6}}),
          m_args(args) {}
    ~WScriptObject() override { m_args->Release(); }

    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                        UINT*) override {
        // Members without a value leave this as it is, so the script sees an empty result.
        if (result) VariantInit(result);
        const UINT count = params ? params->cArgs : 0;
        switch (id) {
            case 1: {  // Echo: the arguments as text, separated by spaces
                std::wstring line;
                for (UINT i = 0; i < count; ++i) {
                    VARIANT text;
                    const HRESULT hr = ArgAs(params, i, VT_BSTR, &text);
                    if (FAILED(hr)) return hr;
                    if (i) line += L' ';
                    line += V_BSTR(&text) ? V_BSTR(&text) : L"";
                    VariantClear(&text);
                }
                // Reached only when every argument could be converted; if one cannot, nothing is
                // printed.
                Print(stdout, line);
                return S_OK;
            }
            case 2:  // Arguments, or Arguments(i)
                if (count > 0) return m_args->Item(params, 0, result);
                if (result) {
                    // The caller releases the returned object, so it needs a reference of its own.
                    m_args->AddRef();
                    V_VT(result) = VT_DISPATCH;
                    V_DISPATCH(result) = m_args;
                }
                return S_OK;
            case 3: {  // Sleep ms
                VARIANT ms;
                const HRESULT hr = ArgAs(params, 0, VT_I4, &ms);
                if (FAILED(hr)) return hr;
                // A negative time counts as 0; cast directly, -1 would become a wait of about 49
                // days.
                SleepRunningEvents(V_I4(&ms) > 0 ? static_cast<DWORD>(V_I4(&ms)) : 0);
                return S_OK;
            }
            case 4: {  // ConnectObject object, prefix
                VARIANT object, prefix;
                HRESULT hr = ArgAs(params, 0, VT_DISPATCH, &object);
                if (FAILED(hr)) return hr;
                // ArgAs initializes prefix even when it fails, so both variants can be cleared
                // below on either path.
                hr = ArgAs(params, 1, VT_BSTR, &prefix);
                if (SUCCEEDED(hr) && V_DISPATCH(&object))
                    hr = ConnectObject(V_DISPATCH(&object), V_BSTR(&prefix) ? V_BSTR(&prefix) : L"");
                else if (SUCCEEDED(hr))
                    hr = E_POINTER;
                VariantClear(&object);
                VariantClear(&prefix);
                return hr;
            }
            case 5: {  // DisconnectObject object
                VARIANT object;
                const HRESULT hr = ArgAs(params, 0, VT_UNKNOWN, &object);
                if (FAILED(hr)) return hr;
                for (EventSink* sink : g_sinks) {
                    IUnknown* a = nullptr;
                    IUnknown* b = nullptr;
                    if (sink->object && V_UNKNOWN(&object)) {
                        // COM guarantees the same pointer for an object only when IUnknown is
                        // asked for, so both sides are queried before comparing. All sinks are
                        // checked, since one object may have been connected several times.
                        sink->object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
                        V_UNKNOWN(&object)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
                        if (a && a == b) sink->Disconnect();
                    }
                    if (a) a->Release();
                    if (b) b->Release();
                }
                VariantClear(&object);
                return S_OK;
            }
            case 6: {  // Quit [code]
                VARIANT code;
                VariantInit(&code);
                if (count > 0 && FAILED(ArgAs(params, 0, VT_I4, &code))) V_I4(&code) = 0;
                std::fflush(stdout);
                // Ends the process here, inside the script's call, so the cleanup in Run does not
                // happen. Quit 3 exits with 3; no argument, or one that is not a number, exits
                // with 0.
                ExitProcess(count > 0 ? static_cast<UINT>(V_I4(&code)) : 0);
            }
            default:
                return DISP_E_MEMBERNOTFOUND;
        }
    }

private:
    Arguments* m_args;
};

// The engine's way back to the host: it asks here for the object behind the name WScript and
// reports script errors here.
class Site final : public IActiveScriptSite {
public:
    explicit Site(IDispatch* wscript) : m_wscript(wscript) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(IActiveScriptSite))) {
            *ppv = static_cast<IActiveScriptSite*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts, because the object is a local variable of Run and must not be deleted by a
    // Release.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }  // lives on main's stack
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP GetLCID(LCID* lcid) override {
        if (lcid) *lcid = GetUserDefaultLCID();
        return S_OK;
    }
    STDMETHODIMP GetItemInfo(LPCOLESTR name, DWORD mask, IUnknown** item, ITypeInfo** info) override {
        if (info) *info = nullptr;
        if (item) *item = nullptr;
        if (!name || _wcsicmp(name, L"WScript") != 0) return TYPE_E_ELEMENTNOTFOUND;
        if ((mask & SCRIPTINFO_IUNKNOWN) && item) {
            m_wscript->AddRef();
            *item = m_wscript;
        }
        return (mask & SCRIPTINFO_ITYPEINFO) ? TYPE_E_ELEMENTNOTFOUND : S_OK;
    }
    STDMETHODIMP GetDocVersionString(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override { return S_OK; }
    STDMETHODIMP OnStateChange(SCRIPTSTATE) override { return S_OK; }
    STDMETHODIMP OnScriptError(IActiveScriptError* error) override {
        EXCEPINFO info = {};
        DWORD context = 0;
        ULONG line = 0;
        LONG column = 0;
        error->GetExceptionInfo(&info);
        error->GetSourcePosition(&context, &line, &column);
        // The thrower may have postponed filling in the strings, so this has to run before the
        // description is read.
        if (info.pfnDeferredFillIn) info.pfnDeferredFillIn(&info);
        // An EXCEPINFO carries either scode or wCode. A wCode is put into the range scripts use
        // for runtime errors: 438 is 0x1B6 and becomes 0x800A01B6.
        const HRESULT code = info.scode ? info.scode : static_cast<HRESULT>(0x800A0000u | info.wCode);
        wchar_t where[64];
        // The engine counts lines and columns from zero, while editors count from one.
        std::swprintf(where, 64, L"(%lu, %ld): ", line + 1, column + 1);
        wchar_t number[16];
        std::swprintf(number, 16, L" (0x%08lX)", static_cast<unsigned long>(code));
        Print(stderr, L"script_host: " + g_scriptPath + where + (info.bstrDescription ? info.bstrDescription : L"") +
                          number);
        // The receiver of an EXCEPINFO owns its strings; SysFreeString accepts null.
        SysFreeString(info.bstrSource);
        SysFreeString(info.bstrDescription);
        SysFreeString(info.bstrHelpFile);
        g_exitCode = 1;
        return S_OK;
    }
    STDMETHODIMP OnEnterScript() override { return S_OK; }
    STDMETHODIMP OnLeaveScript() override { return S_OK; }

private:
    IDispatch* m_wscript;
};

// Reads the whole file and converts it from the system's ANSI code page. An empty file gives an
// empty text and still counts as success; false means the file could not be opened.
bool ReadScript(const std::wstring& path, std::wstring* text) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::string bytes;
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
    CloseHandle(file);
    const int chars = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    text->assign(static_cast<size_t>(chars), L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), &(*text)[0], chars);
    return true;
}

// Returns 2 when the script cannot be started, for instance because of bad usage, an unreadable
// file or a missing engine, and g_exitCode once it has been handed to the engine.
int Run(int argc, wchar_t** argv) {
    if (argc < 2) {
        Print(stderr, L"usage: script_host SCRIPT.vbs|SCRIPT.js [arguments...]");
        return 2;
    }
    g_scriptPath = argv[1];
    std::wstring source;
    if (!ReadScript(g_scriptPath, &source)) {
        Print(stderr, L"script_host: cannot read " + g_scriptPath);
        return 2;
    }
    const size_t dot = g_scriptPath.find_last_of(L'.');
    const std::wstring ext = dot == std::wstring::npos ? L"" : g_scriptPath.substr(dot);
    // Only .js, in any case, selects JScript; every other extension, or none, means VBScript.
    const wchar_t* language = _wcsicmp(ext.c_str(), L".js") == 0 ? L"JScript" : L"VBScript";
    CLSID engineId;
    if (FAILED(CLSIDFromProgID(language, &engineId))) {
        Print(stderr, std::wstring(L"script_host: no ") + language + L" engine");
        return 2;
    }
    IActiveScript* engine = nullptr;
    IActiveScriptParse* parser = nullptr;
    HRESULT hr = CoCreateInstance(engineId, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IActiveScript),
                                  reinterpret_cast<void**>(&engine));
    if (FAILED(hr)) return 2;
    hr = engine->QueryInterface(__uuidof(IActiveScriptParse), reinterpret_cast<void**>(&parser));
    if (FAILED(hr)) return 2;

    std::vector<std::wstring> args;
    for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
    auto* wscript = new WScriptObject(new Arguments(args));
    Site site(wscript);
    // The order matters: the engine needs its site before a named item is added, because it
    // resolves the name through GetItemInfo.
    if (FAILED(engine->SetScriptSite(&site)) || FAILED(parser->InitNew()) ||
        FAILED(engine->AddNamedItem(L"WScript", SCRIPTITEM_ISVISIBLE)))
        return 2;
    EXCEPINFO excep = {};
    hr = parser->ParseScriptText(source.c_str(), nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &excep);
    // Fetched before the script starts, because events already run while it does, inside Sleep,
    // and FireToScript finds handlers through this dispatch.
    if (SUCCEEDED(hr)) hr = engine->GetScriptDispatch(nullptr, &g_scriptDispatch);
    // Parsing only queued the script's global code; this state change executes it and returns when
    // it has finished. Errors on the way arrive in OnScriptError, which sets the exit code.
    if (SUCCEEDED(hr)) engine->SetScriptState(SCRIPTSTATE_CONNECTED);
    if (FAILED(hr)) g_exitCode = 1;

    // Sources are disconnected first, so that they stop calling sinks before the script's dispatch
    // and the engine go away.
    for (EventSink* sink : g_sinks) sink->Disconnect();
    if (g_scriptDispatch) g_scriptDispatch->Release();
    g_scriptDispatch = nullptr;
    engine->Close();
    parser->Release();
    engine->Release();
    wscript->Release();
    return g_exitCode;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    g_scriptThread = GetCurrentThreadId();
    MSG msg;
    // Windows creates a thread's queue on its first use of a message function, and
    // PostThreadMessageW fails for a thread without one.
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's message queue, for posted events
    // A single-threaded apartment, whose incoming calls need the message loop in
    // SleepRunningEvents.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
    const int rc = Run(argc, argv);
    CoUninitialize();
    return rc;
}
