// tavelplay: plays a WAV file (or a built-in demo signal) through the
// tavelstrom control. It is an ordinary host: it creates the control and a
// file reader, connects an event sink, answers OnRequest with SendData, and
// ends when everything it sent has been played (OnStopPlay after the end of
// the file).
#include <windows.h>
#include <mmreg.h>
#include <objbase.h>
#include <ocidl.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "com/comptr.h"
#include "com/event_sink.h"
#include "com/handle.h"
#include "media/media_interfaces.h"
#include "player/source.h"
#include "tavelstrom.h"

using tavel::ComPtr;

namespace {

enum ExitCode : int {
    kExitOk = 0,
    kExitUsage = 2,
    kExitFile = 3,
    kExitNotInstalled = 4,
    kExitDevice = 5,
    kExitInterrupted = 130,
};

struct Options {
    std::wstring file;
    bool demo = false;
    bool listDevices = false;
    bool quiet = false;
    LONG device = -1;
    LONG volume = 0;
    LONG balance = 0;
    LONG bufferMs = 1000;
    LONG intervalMs = 50;
    bool haveVolume = false, haveBalance = false, haveBuffer = false, haveInterval = false;
};

void PrintUsage() {
    std::fwprintf(stderr,
                  L"usage: tavelplay [options] FILE.wav\n"
                  L"       tavelplay [options] --demo\n"
                  L"       tavelplay --list-devices\n"
                  L"options:\n"
                  L"  --device N        output device index (see --list-devices; -1 = default)\n"
                  L"  --volume N        volume in hundredths of a dB, -10000 .. 0\n"
                  L"  --balance N       balance, -10000 (left) .. 10000 (right)\n"
                  L"  --buffer MS       ring buffer length in milliseconds (at least 10)\n"
                  L"  --interval MS     request interval in milliseconds\n"
                  L"  --quiet           no progress line\n");
}

bool ParseLong(const wchar_t* text, LONG* out) {
    if (!text || !*text) return false;
    wchar_t* end = nullptr;
    const long v = std::wcstol(text, &end, 10);
    if (*end) return false;
    *out = v;
    return true;
}

bool ParseArgs(int argc, wchar_t** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        auto number = [&](LONG* out, bool* have) {
            if (i + 1 >= argc || !ParseLong(argv[i + 1], out)) return false;
            ++i;
            if (have) *have = true;
            return true;
        };
        if (a == L"--list-devices") o->listDevices = true;
        else if (a == L"--demo") o->demo = true;
        else if (a == L"--quiet") o->quiet = true;
        else if (a == L"--device") { if (!number(&o->device, nullptr)) return false; }
        else if (a == L"--volume") { if (!number(&o->volume, &o->haveVolume)) return false; }
        else if (a == L"--balance") { if (!number(&o->balance, &o->haveBalance)) return false; }
        else if (a == L"--buffer") { if (!number(&o->bufferMs, &o->haveBuffer)) return false; }
        else if (a == L"--interval") { if (!number(&o->intervalMs, &o->haveInterval)) return false; }
        else if (a == L"-h" || a == L"--help") return false;
        else if (!a.empty() && a[0] == L'-') return false;
        else if (o->file.empty()) o->file = a;
        else return false;
    }
    if (o->listDevices) return true;
    return o->demo != !o->file.empty();
}

std::wstring ErrorText(HRESULT hr) {
    std::wstring text;
    IErrorInfo* info = nullptr;
    if (::GetErrorInfo(0, &info) == S_OK && info) {
        tavel::UniqueBstr desc;
        info->GetDescription(desc.Put());
        if (desc.Get()) text = desc.Get();
        info->Release();
    }
    if (text.empty()) {
        wchar_t* msg = nullptr;
        if (::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr) &&
            msg) {
            text = msg;
            ::LocalFree(msg);
            while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
        }
    }
    wchar_t code[16];
    std::swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(hr));
    return text.empty() ? std::wstring(code) : text + L" (" + code + L")";
}

// ---------------------------------------------------------------- the sink
// Runs on the control's dispatcher thread. It feeds the control from the
// source and notices the end.
class Feeder final : public tavel::StackEventSink<_IRIRevuvu2Events, &DIID__IRIRevuvu2Events> {
public:
    Feeder(IRIRevuvu2* control, Source* source, double targetQueuedMs)
        : m_control(control), m_source(source), m_targetQueuedMs(targetQueuedMs) {
        m_done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    }

    STDMETHOD(Invoke)(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) noexcept override {
        switch (id) {
            case 2:  // OnRequest
                Feed();
                break;
            case 4:  // OnStopPlay: everything sent has played
                if (m_endOfSource) ::SetEvent(m_done.get());
                break;
            default: break;
        }
        return S_OK;
    }

    // Sends blocks until the target is queued or the source ends.
    void Feed() noexcept {
        tavel::ScopedLock lock(m_lock);
        if (m_endOfSource || m_failed != S_OK) return;
        for (int guard = 0; guard < 64; ++guard) {
            double queuedMs = 0;
            m_control->get_BufferDuration(&queuedMs);
            if (queuedMs >= m_targetQueuedMs) return;
            ComPtr<IUnknown> block;
            HRESULT hr = m_source->Next(block);
            if (FAILED(hr)) {
                m_failed = hr;
                m_failedInSource = true;
                m_failureText = ErrorText(hr);  // the error object belongs to this thread
                ::SetEvent(m_done.get());
                return;
            }
            if (!block) {
                m_endOfSource = true;
                return;
            }
            hr = m_control->SendData(block.Get());
            if (FAILED(hr)) {
                m_failed = hr;
                m_failureText = ErrorText(hr);
                ::SetEvent(m_done.get());
                return;
            }
        }
    }

    HANDLE Done() const noexcept { return m_done.get(); }
    HRESULT Failure() const noexcept { return m_failed; }
    bool FailedInSource() const noexcept { return m_failedInSource; }
    const std::wstring& FailureText() const noexcept { return m_failureText; }
    bool EndOfSource() const noexcept { return m_endOfSource; }

private:
    IRIRevuvu2* m_control;
    Source* m_source;
    double m_targetQueuedMs;
    tavel::CriticalSection m_lock;
    bool m_endOfSource = false;
    HRESULT m_failed = S_OK;
    bool m_failedInSource = false;
    std::wstring m_failureText;
    tavel::UniqueHandle m_done;
};

tavel::UniqueHandle g_interrupt;
constexpr DWORD kTailMs = 300;

BOOL WINAPI OnConsoleCtrl(DWORD) {
    ::SetEvent(g_interrupt.get());
    return TRUE;
}

std::wstring Clock(double ms) {
    const long total = static_cast<long>(ms / 1000.0);
    wchar_t buf[32];
    std::swprintf(buf, 32, L"%ld:%02ld", total / 60, total % 60);
    return buf;
}

int ListDevices(IRIRevuvu2* control) {
    LONG count = 0;
    control->get_DevicesCount(&count);
    if (count == 0) std::wprintf(L"no output devices\n");
    for (LONG i = 0; i < count; ++i) {
        tavel::UniqueBstr name;
        control->get_DeviceName(i, name.Put());
        std::wprintf(L"%ld: %ls\n", i, name.Get() ? name.Get() : L"");
    }
    return kExitOk;
}

int Play(IRIRevuvu2* control, Source& source, const Options& o) {
    // Every source plays at the control's own output format: the media
    // library's converter changes rate, channels and sample width on the way.
    if (o.device >= 0) control->put_CurentDevice(o.device);
    if (o.haveBuffer) control->put_DSBufferSize(o.bufferMs);
    if (o.haveInterval) control->put_RequestInterval(o.intervalMs);
    if (o.haveVolume) control->put_Volume(o.volume);

    LONG bufferMs = 1000, intervalMs = 50;
    control->get_DSBufferSize(&bufferMs);
    control->get_RequestInterval(&intervalMs);
    // Keep about half a second queued, and never less than a few request
    // intervals or a third of the ring, so a request always finds room to wait.
    double target = 500.0;
    if (target < 3.0 * intervalMs) target = 3.0 * intervalMs;
    if (target < bufferMs / 3.0) target = bufferMs / 3.0;

    Feeder feeder(control, &source, target);
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    HRESULT hr = control->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
    if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID__IRIRevuvu2Events, point.Put());
    if (SUCCEEDED(hr)) hr = point->Advise(&feeder, &cookie);
    if (FAILED(hr)) {
        std::fwprintf(stderr, L"tavelplay: cannot connect to the control's events: %ls\n", ErrorText(hr).c_str());
        return kExitNotInstalled;
    }

    int rc = kExitOk;
    hr = control->StartPlay();
    if (FAILED(hr)) {
        std::fwprintf(stderr, L"tavelplay: cannot start playback: %ls\n", ErrorText(hr).c_str());
        rc = kExitDevice;
    } else {
        // A first block shorter than two notification intervals under-runs at
        // once: fill the queue before the first request comes.
        feeder.Feed();
        if (o.haveBalance) control->put_VolumeBalance(o.balance);
        const bool progress = !o.quiet && ::GetFileType(::GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR;
        const double totalMs = source.DurationMs();
        HANDLE waits[2] = {feeder.Done(), g_interrupt.get()};
        for (;;) {
            const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, 200);
            if (progress) {
                double now = 0, queued = 0;
                control->get_CurrentTime(&now);
                control->get_BufferDuration(&queued);
                std::fwprintf(stderr, L"\r  %ls / %ls   queued %5.0f ms ", Clock(now).c_str(), Clock(totalMs).c_str(),
                              queued);
                std::fflush(stderr);
            }
            if (w == WAIT_OBJECT_0) break;
            if (w == WAIT_OBJECT_0 + 1) {
                rc = kExitInterrupted;
                break;
            }
        }
        if (progress) std::fwprintf(stderr, L"\n");
        // DirectSound's play cursor runs ahead of what the sound server has
        // actually played out; stopping at once would cut off the end.
        if (rc == kExitOk) ::WaitForSingleObject(g_interrupt.get(), kTailMs);
        if (rc == kExitOk && FAILED(feeder.Failure())) {
            std::fwprintf(stderr, L"tavelplay: playback failed: %ls\n", feeder.FailureText().c_str());
            rc = feeder.FailedInSource() ? kExitFile : kExitDevice;
        }
        control->StopPlay();
    }
    point->Unadvise(cookie);
    return rc;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Options options;
    if (!ParseArgs(argc, argv, &options)) {
        PrintUsage();
        return kExitUsage;
    }
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        std::fwprintf(stderr, L"tavelplay: COM is not available\n");
        return kExitNotInstalled;
    }
    g_interrupt.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ::SetConsoleCtrlHandler(&OnConsoleCtrl, TRUE);

    int rc = kExitOk;
    {
        ComPtr<IRIRevuvu2> control;
        HRESULT hr = ::CoCreateInstance(CLSID_RIRevuvu2, nullptr, CLSCTX_INPROC_SERVER, IID_IRIRevuvu2,
                                        control.PutVoid());
        if (FAILED(hr)) {
            std::fwprintf(stderr, L"tavelplay: cannot create the control: %ls\n", ErrorText(hr).c_str());
            rc = kExitNotInstalled;
        } else if (options.listDevices) {
            rc = ListDevices(control.Get());
        } else {
            std::unique_ptr<Source> source;
            hr = options.demo ? MakeDemoSource(source) : MakeWavSource(options.file, source);
            if (FAILED(hr)) {
                std::fwprintf(stderr, L"tavelplay: %ls: %ls\n", options.demo ? L"demo" : options.file.c_str(),
                              ErrorText(hr).c_str());
                rc = hr == REGDB_E_CLASSNOTREG ? kExitNotInstalled : kExitFile;
            } else {
                rc = Play(control.Get(), *source, options);
            }
        }
    }
    ::CoUninitialize();
    return rc;
}
