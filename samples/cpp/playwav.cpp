// playwav: plays a WAV file through the tavelstrom control from C++.
//
//     playwav.exe music.wav
//
// Built from the SDK alone: the headers and GUID definitions in include/
// (see the Makefile). The media library's WaveReader reads the file as data
// blocks; the control converts each to its output format and plays it.
//
// The control calls its event sinks on a thread of its own, not on the
// thread that connected them. This program's sink therefore only signals
// Win32 events, and the main thread does the work: it sends data when
// OnRequest has come and ends when OnStopPlay says that everything sent has
// been played. It prints one line at the end:
//
//     played 88200 frames (2000 ms) of music.wav
//
// When it cannot play, it says why on standard error and exits with a code
// that tells what failed (the codes of the SDK's player, tavelplay): 2 bad
// command line, 3 the file cannot be read, 4 the media library or the
// control is not registered for this program's architecture, 5 the audio
// cannot be played (no output device, the device failed).
#include <windows.h>
#include <ole2.h>

#include <cstdio>
#include <cwchar>

#include "tavelmedia.h"
#include "tavelstrom.h"

namespace {

constexpr double kQueueMs = 500;   // keep about half a second queued in the control
constexpr LONG kBlockMs = 100;     // one data block: a tenth of a second
constexpr DWORD kWaitMs = 2000;    // the longest wait for an event before looking anyway

enum ExitCode { kExitUsage = 2, kExitFile = 3, kExitNotInstalled = 4, kExitDevice = 5 };

// Prints a failed call with the description of the COM error object that
// the control and the media library set with their own failures, or else
// the system's text for the code.
bool Failed(HRESULT hr, const char* what) {
    if (SUCCEEDED(hr)) return false;
    BSTR text = nullptr;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
        info->GetDescription(&text);
        info->Release();
    }
    wchar_t* system = nullptr;
    if (!text && FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&system), 0,
                                nullptr) &&
        system) {
        for (size_t n = wcslen(system); n > 0 && (system[n - 1] == L'\n' || system[n - 1] == L'\r'); --n)
            system[n - 1] = 0;
    }
    std::fwprintf(stderr, L"playwav: %hs failed: %ls (0x%08lX)\n", what, text ? text : system ? system : L"",
                  static_cast<unsigned long>(hr));
    SysFreeString(text);
    if (system) LocalFree(system);
    return true;
}

// A class that cannot be created is not registered for this program's
// architecture: say how to register it.
void HowToRegister() {
    std::fwprintf(stderr, L"playwav: register tavelmedia.dll and tavelstrom.dll of this program's architecture "
                          L"(%ls) with regsvr32, see README.md\n",
                  sizeof(void*) == 8 ? L"x64" : L"x86");
}

// A sink for _IRIRevuvu2Events: an IDispatch whose Invoke receives the
// event's DISPID. It lives on the stack of main and outlives its connection.
class EventSink final : public IDispatch {
public:
    HANDLE request = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // OnRequest came
    HANDLE played = CreateEventW(nullptr, FALSE, FALSE, nullptr);   // OnStopPlay came

    ~EventSink() {
        CloseHandle(request);
        CloseHandle(played);
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        // Connecting asks for the event interface itself.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
            IsEqualIID(riid, DIID__IRIRevuvu2Events)) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_refs); }
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&m_refs); }

    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (count) *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

    // On the control's thread: no COM object of the main thread is touched
    // here, only the two Win32 events.
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        switch (id) {
            case 2: SetEvent(request); break;  // OnRequest
            case 4: SetEvent(played); break;   // OnStopPlay
            default: break;                    // OnTimer (1), OnEndData (3)
        }
        return S_OK;
    }

private:
    LONG m_refs = 1;
};

struct Playback {
    IWaveReader* reader = nullptr;
    IRIRevuvu2* player = nullptr;
    LONG blockFrames = 0;
    bool fileEnded = false;
    bool readFailed = false;

    // Sends the next `frames` of the file; at its end, notes that instead.
    HRESULT SendBlock(LONG frames) {
        IUnknown* block = nullptr;
        HRESULT hr = reader->Read(frames, &block);
        readFailed = FAILED(hr);
        if (Failed(hr, "WaveReader.Read")) return hr;
        IDataBlock* data = nullptr;
        LONG bytes = 0;
        if (SUCCEEDED(block->QueryInterface(IID_IDataBlock, reinterpret_cast<void**>(&data)))) {
            data->GetSize(&bytes);
            data->Release();
        }
        if (bytes == 0) {
            fileEnded = true;
        } else {
            hr = player->SendData(block);
            Failed(hr, "SendData");
        }
        block->Release();
        return hr;
    }

    // Sends blocks until about kQueueMs is queued or the file has ended.
    HRESULT Feed() {
        while (!fileEnded) {
            DOUBLE queuedMs = 0;
            player->get_BufferDuration(&queuedMs);
            if (queuedMs >= kQueueMs) return S_OK;
            const HRESULT hr = SendBlock(blockFrames);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
};

int Play(const wchar_t* path) {
    Playback p;
    HRESULT hr = CoCreateInstance(CLSID_WaveReader, nullptr, CLSCTX_INPROC_SERVER, IID_IWaveReader,
                                  reinterpret_cast<void**>(&p.reader));
    if (Failed(hr, "creating tavelmedia.WaveReader")) {
        HowToRegister();
        return kExitNotInstalled;
    }
    BSTR bpath = SysAllocString(path);
    hr = p.reader->Open(bpath);
    SysFreeString(bpath);
    if (Failed(hr, "WaveReader.Open")) {
        p.reader->Release();
        return kExitFile;
    }
    IUnknown* formatObject = nullptr;
    IAudioFormat* format = nullptr;
    LONG rate = 0;
    if (SUCCEEDED(p.reader->get_Format(&formatObject)) && formatObject &&
        SUCCEEDED(formatObject->QueryInterface(IID_IAudioFormat, reinterpret_cast<void**>(&format)))) {
        format->GetSampleRate(&rate);
        format->Release();
    }
    if (formatObject) formatObject->Release();
    p.blockFrames = rate * kBlockMs / 1000 > 0 ? rate * kBlockMs / 1000 : 1;

    hr = CoCreateInstance(CLSID_RIRevuvu2, nullptr, CLSCTX_INPROC_SERVER, IID_IRIRevuvu2,
                          reinterpret_cast<void**>(&p.player));
    if (Failed(hr, "creating tavelstrom.RIRevuvu2")) {
        HowToRegister();
        p.reader->Release();
        return kExitNotInstalled;
    }

    EventSink sink;
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    hr = p.player->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (SUCCEEDED(hr)) {
        hr = container->FindConnectionPoint(DIID__IRIRevuvu2Events, &point);
        container->Release();
    }
    if (SUCCEEDED(hr)) hr = point->Advise(&sink, &cookie);

    int rc = 0;
    if (!Failed(hr, "connecting the event sink")) {
        hr = p.player->StartPlay();
        if (Failed(hr, "StartPlay")) rc = kExitDevice;
    } else {
        rc = kExitDevice;
    }
    if (rc == 0) {
        // The first block creates the ring buffer and fills its start: half a
        // second, so that the ring has enough before the first refill comes.
        hr = p.SendBlock(p.blockFrames * static_cast<LONG>(kQueueMs) / kBlockMs);
        if (SUCCEEDED(hr)) hr = p.Feed();
        HANDLE events[2] = {sink.request, sink.played};
        while (SUCCEEDED(hr)) {
            const DWORD which = WaitForMultipleObjects(2, events, FALSE, kWaitMs);
            if (which == WAIT_OBJECT_0 + 1 && p.fileEnded) break;  // everything has been played
            // A device that stops playing for good ends the run by itself
            // (and says so with OnStopPlay).
            VARIANT_BOOL started = VARIANT_TRUE;
            p.player->IsStarted(&started);
            if (started == VARIANT_FALSE) {
                std::fwprintf(stderr, L"playwav: the device stopped playing\n");
                hr = E_FAIL;
                break;
            }
            hr = p.Feed();  // asked for data, or a look after a quiet while
        }
        if (FAILED(hr)) rc = p.readFailed ? kExitFile : kExitDevice;
        // The play position runs a little ahead of what the listener hears
        // (the sound system's own buffers): let that play before closing.
        Sleep(300);
    }
    if (point) {
        if (cookie) point->Unadvise(cookie);
        point->Release();
    }
    LONGLONG frames = 0;
    DOUBLE ms = 0;
    p.player->StopPlay();
    p.player->get_CurrentSample(&frames);
    p.player->get_CurrentTime(&ms);
    p.player->Release();
    p.reader->Close();
    p.reader->Release();
    if (rc == 0) std::wprintf(L"played %lld frames (%.0f ms) of %ls\n", frames, ms, path);
    return rc;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fwprintf(stderr, L"usage: playwav FILE.wav\n");
        return kExitUsage;
    }
    // The thread's own apartment; the control's events come on its threads.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    const int rc = Play(argv[1]);
    CoUninitialize();
    return rc;
}
