// A long run of several controls in one process, each created through the
// registered server the way a host creates it, fed like a host feeds it
// (data from OnRequest), driven by the API fuzz meanwhile, and released and
// created again from time to time. The run is cut into rounds; after each,
// every host has released what it made and the process is counted. At the
// end: the counts of calls, events, failures, crashes and hangs, what the
// process holds after the warm-up round and at the end, and a verdict.
//
//   tavel_soak.exe [--seconds N] [--round-seconds N] [--controls N] [--seed N]
//                  [--generation-seconds N] [--fuzz 0|1] [--serialize-devices 0|1]
//                  [--report-seconds N] [--server-restarts 0|1]
//                  [--mode control|idle|plain] [--plain-formats 0|1] [--plain-devices 0|1]
//   tavel_soak.exe --probe-startplay 1
//   tavel_soak.exe --probe-failed-opens N
//
// --mode idle: controls made, connected and released, never played. --mode
// plain: no control at all, the same DirectSound calls made directly, to
// tell the platform's share. The probes measure single steps and exit.
//
// The exit code is 0 only when nothing failed and the resources came back
// within the bounds printed. A hang (a call over the watchdog's bound) ends
// the process with 86, a crash with 87, both after a report.
#include <windows.h>
#include <mmreg.h>
#include <dsound.h>
#include <objbase.h>
#include <ocidl.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <winternl.h>
#include <mutex>
#include <algorithm>
#include <string>
#include <vector>

#include "com/event_sink.h"
#include "control/errors.h"
#include "fuzz/api_fuzz.h"
#include "support/process_counters.h"
#include "fuzz/watchdog.h"
#include "media/media_interfaces.h"
#include "tavelstrom.h"

namespace {

using fuzz::ApiFuzzer;
using fuzz::CallSlot;
using fuzz::InCall;

constexpr DWORD kSoakCallBoundMs = 15000;

struct Totals {
    std::atomic<long long> calls{0}, sinkCalls{0}, events{0}, feeds{0}, failures{0}, generations{0};
    std::atomic<long long> startFailures{0}, releaseNotLast{0}, slowReleases{0}, starts{0};
    std::atomic<long> longestReleaseMs{0};
};
Totals g_totals;
std::atomic<bool> g_stop{false};
std::recursive_mutex g_deviceGate;
std::recursive_mutex* g_gate = nullptr;  // set by --serialize-devices 1
ULONGLONG g_startTick = 0;
tavel_test::ProcessCounts g_before;

std::string TotalsText() {
    char text[512];
    std::snprintf(text, sizeof text,
                  "calls %lld (host %lld, from sinks %lld), events %lld (of them %lld answered with data), "
                  "failures %lld, controls made and released %lld",
                  g_totals.calls.load() + g_totals.sinkCalls.load(), g_totals.calls.load(), g_totals.sinkCalls.load(),
                  g_totals.events.load(), g_totals.feeds.load(), g_totals.failures.load(), g_totals.generations.load());
    return text;
}

void ReportSoFar() { std::fprintf(stderr, "soak so far: %s\n", TotalsText().c_str()); }

// 100 ms of CD-format noise, one library block per host thread.
IUnknown* MakeFeedBlock(uint64_t seed) {
    IDataBlockWriter* writer = nullptr;
    if (FAILED(::CoCreateInstance(kClsidDataBlock, nullptr, CLSCTX_INPROC_SERVER, IID_IDataBlockWriter,
                                  reinterpret_cast<void**>(&writer))) ||
        !writer)
        return nullptr;
    BYTE record[180] = {};
    auto* w = reinterpret_cast<WAVEFORMATEX*>(record);
    w->wFormatTag = WAVE_FORMAT_PCM;
    w->nChannels = 2;
    w->nSamplesPerSec = 44100;
    w->wBitsPerSample = 16;
    w->nBlockAlign = 4;
    w->nAvgBytesPerSec = 176400;
    writer->SetWaveFormat(record);
    std::vector<BYTE> bytes(17640);
    fuzz::Rng rng(seed);
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const int16_t s = static_cast<int16_t>(static_cast<int>(rng.Below(8000)) - 4000);
        bytes[i] = static_cast<BYTE>(s);
        bytes[i + 1] = static_cast<BYTE>(s >> 8);
    }
    writer->SetData(bytes.data(), static_cast<LONG>(bytes.size()));
    IUnknown* unk = nullptr;
    writer->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk));
    writer->Release();
    return unk;
}

// The host's own sink: answers OnRequest with the next 100 ms, as a player does.
class FeedingSink final : public tavel::StackEventSink<_IRIRevuvu2Events, &DIID__IRIRevuvu2Events> {
public:
    FeedingSink(IRIRevuvu2* control, IUnknown* block, CallSlot& slot) : m_control(control), m_block(block), m_slot(slot) {}
    STDMETHOD(Invoke)(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) noexcept override {
        ++g_totals.events;
        ++m_inInvoke;
        struct Leave {
            std::atomic<int>& n;
            ~Leave() { --n; }
        } leave{m_inInvoke};
        if (dispid != DISPID_ONREQUEST || !active.load() || !m_block) return S_OK;
        InCall call(m_slot);
        m_slot.Begin("[feeding sink] SendData(100 ms) from OnRequest");
        HRESULT hr;
        {
            // Busy for long: the next OnRequest comes within a tick.
            fuzz::DeviceGate gate(g_gate, true, 50);
            if (!gate.ok()) return S_OK;
            hr = m_control->SendData(m_block);
        }
        ++g_totals.feeds;
        if (FAILED(hr) && hr != static_cast<HRESULT>(0x80040701)) {
            ++g_totals.failures;
            std::fprintf(stderr, "soak: feeding SendData gave 0x%08lX\n", static_cast<unsigned long>(hr));
        }
        return S_OK;
    }
    std::atomic<bool> active{true};
    bool Busy() const { return m_inInvoke.load() != 0; }

private:
    std::atomic<int> m_inInvoke{0};
    IRIRevuvu2* m_control;
    IUnknown* m_block;
    CallSlot& m_slot;
};

struct HostArg {
    int index;
    uint64_t seed;
    DWORD generationMs;
    bool fuzz;
};

// One host: a control after another, each played, fed and fuzzed for a
// generation, then released.
DWORD WINAPI HostThread(void* p) {
    const HostArg arg = *static_cast<HostArg*>(p);
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CallSlot slot(("host " + std::to_string(arg.index)).c_str());
    CallSlot feedSlot(("feeding sink of host " + std::to_string(arg.index)).c_str());
    IUnknown* feed = MakeFeedBlock(arg.seed);
    fuzz::Rng rng(fuzz::SubSeed(arg.seed, 77));
    for (long generation = 0; !g_stop.load(); ++generation) {
        IRIRevuvu2* c = nullptr;
        HRESULT hr;
        {
            InCall call(slot);
            slot.Begin("CoCreateInstance(RIRevuvu2)");
            hr = ::CoCreateInstance(CLSID_RIRevuvu2, nullptr, CLSCTX_INPROC_SERVER, IID_IRIRevuvu2,
                                    reinterpret_cast<void**>(&c));
        }
        if (FAILED(hr) || !c) {
            ++g_totals.failures;
            std::fprintf(stderr, "soak: host %d could not create the control: 0x%08lX\n", arg.index,
                         static_cast<unsigned long>(hr));
            ::Sleep(1000);
            continue;
        }
        auto sink = std::make_unique<FeedingSink>(c, feed, feedSlot);
        IConnectionPointContainer* cpc = nullptr;
        IConnectionPoint* cp = nullptr;
        DWORD cookie = 0;
        c->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc));
        if (cpc) {
            cpc->FindConnectionPoint(DIID__IRIRevuvu2Events, &cp);
            cpc->Release();
        }
        if (cp) cp->Advise(sink.get(), &cookie);
        c->put_DSBufferSize(static_cast<LONG>(200 + rng.Below(800)));
        c->put_RequestInterval(static_cast<LONG>(10 + rng.Below(40)));

        fuzz::Options o;
        o.seed = fuzz::SubSeed(arg.seed, static_cast<uint64_t>(generation));
        o.calls = 40;  // per batch
        o.threads = 1;
        o.safeFormatsOnly = true;
        o.maxDirectBlockBytes = 17640;
        o.deviceGate = g_gate;
        o.label = "control " + std::to_string(arg.index) + "/" + std::to_string(generation) + ": ";
        auto fuzzer = std::make_unique<ApiFuzzer>(c, o);
        const DWORD until = ::GetTickCount() + arg.generationMs;
        while (!g_stop.load() && static_cast<LONG>(until - ::GetTickCount()) > 0) {
            if (arg.fuzz) fuzzer->Run();
            // Back to playing, as a host would after whatever the fuzz did.
            VARIANT_BOOL started = VARIANT_FALSE;
            fuzz::DeviceGate gate(g_gate);
            InCall call(slot);
            slot.Begin("keep playing: IsStarted, StartPlay, SendData");
            c->IsStarted(&started);
            if (started != VARIANT_TRUE) {
                const HRESULT started = c->StartPlay();
                if (started == S_OK) ++g_totals.starts;
                // A sink may have started it meanwhile: only a device that
                // could not be opened counts.
                if (started == static_cast<HRESULT>(tavel::kHrUnexpected)) ++g_totals.startFailures;
                c->SendData(feed);
            }
            slot.End();
            ::Sleep(20 + rng.Below(80));
        }
        fuzzer->Quiesce();
        g_totals.calls += fuzzer->counts().calls.load();
        g_totals.sinkCalls += fuzzer->counts().sinkCalls.load();
        g_totals.events += fuzzer->counts().events.load();
        g_totals.starts += fuzzer->counts().startOk.load();
        g_totals.startFailures += fuzzer->counts().startUnexpected.load();
        if (const long long f = fuzzer->counts().failures.load()) {
            g_totals.failures += f;
            for (const auto& text : fuzzer->Failures()) std::fprintf(stderr, "soak: %s\n", text.c_str());
        }
        // The sinks outlive the control: a firing already under way may still
        // reach one after its Unadvise, until the release has stopped the
        // dispatcher.
        sink->active = false;
        if (cp) {
            cp->Unadvise(cookie);
            cp->Release();
        }
        // A handler already under way finishes before the release (a host
        // that cannot wait for that meets the release-during-restart hang),
        // and the control is stopped first, so the release closes no device.
        for (int i = 0; i < 500 && (!fuzzer->SinksIdle() || sink->Busy()); ++i) ::Sleep(10);
        {
            fuzz::DeviceGate gate(g_gate);
            InCall call(slot);
            slot.Begin("StopPlay() before the release");
            c->StopPlay();
        }
        ULONG left;
        const DWORD releaseStart = ::GetTickCount();
        {
            InCall call(slot);
            slot.Begin("the host's last Release()");
            left = c->Release();
        }
        const long releaseMs = static_cast<long>(::GetTickCount() - releaseStart);
        if (releaseMs > 1000) ++g_totals.slowReleases;
        for (long was = g_totals.longestReleaseMs.load(); releaseMs > was;)
            if (g_totals.longestReleaseMs.compare_exchange_weak(was, releaseMs)) break;
        if (left != 0) {
            ++g_totals.releaseNotLast;
            ++g_totals.failures;
            std::fprintf(stderr, "soak: host %d: the last Release left %lu\n", arg.index, static_cast<unsigned long>(left));
        }
        // The engine ends at once; its sinks go as the control lets go of
        // them, which it must have done by now, or soon.
        const std::shared_ptr<const fuzz::SinkCensus> census = fuzzer->Census();
        fuzzer.reset();
        sink.reset();
        for (int i = 0; i < 500 && census->live.load() != 0; ++i) ::Sleep(10);
        if (const long live = census->live.load()) {
            ++g_totals.failures;
            std::fprintf(stderr, "soak: host %d: %ld fuzz sinks still alive 5 s after the control's release\n", arg.index, live);
        }
        ++g_totals.generations;
    }
    if (feed) feed->Release();
    ::CoUninitialize();
    return 0;
}


// A sink that only counts what reaches it.
class EventSinkStub final : public tavel::StackEventSink<_IRIRevuvu2Events, &DIID__IRIRevuvu2Events> {
public:
    STDMETHOD(Invoke)(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) noexcept override {
        ++g_totals.events;
        return S_OK;
    }
};

// A host that plays with DirectSound itself, no control in between: the same
// device, primary buffer, ring with ten notification positions and looping
// play that a control opens, fed from the ring's notifications with the same
// noise, and opened and closed about as often as the fuzzed controls start
// and stop. What such a process keeps is the platform's, measured in the same
// run and under the same sound-server restarts as the controls.
constexpr WAVEFORMATEX kCdFormat{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};

struct PlainRun {
    IDirectSound8* ds = nullptr;
    IDirectSoundBuffer* primary = nullptr;
    IDirectSoundBuffer* ring = nullptr;
    DWORD ringBytes = 0, written = 0;

    bool Open(DWORD ringMs, HANDLE notify, WAVEFORMATEX wfx = kCdFormat, const GUID* device = nullptr) {
        if (FAILED(::DirectSoundCreate8(device, &ds, nullptr)) || !ds) return false;
        if (FAILED(ds->SetCooperativeLevel(::GetForegroundWindow(), DSSCL_PRIORITY))) return false;
        DSBUFFERDESC pd{sizeof(DSBUFFERDESC), DSBCAPS_PRIMARYBUFFER | DSBCAPS_STICKYFOCUS, 0, 0, nullptr, GUID_NULL};
        if (FAILED(ds->CreateSoundBuffer(&pd, &primary, nullptr)) || !primary) return false;
        primary->SetFormat(&wfx);
        ringBytes = wfx.nAvgBytesPerSec * ringMs / 1000;
        ringBytes -= ringBytes % (10 * wfx.nBlockAlign);
        DSBUFFERDESC rd{sizeof(DSBUFFERDESC),
                        DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLPOSITIONNOTIFY |
                            DSBCAPS_GLOBALFOCUS | DSBCAPS_GETCURRENTPOSITION2,
                        ringBytes, 0, &wfx, GUID_NULL};
        if (FAILED(ds->CreateSoundBuffer(&rd, &ring, nullptr)) || !ring) return false;
        IDirectSoundNotify* n = nullptr;
        if (SUCCEEDED(ring->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&n))) && n) {
            DSBPOSITIONNOTIFY at[10];
            const DWORD step = ringBytes / 10;
            for (DWORD k = 0; k < 10; ++k) at[k] = {step * (k + 1) - 1, notify};
            n->SetNotificationPositions(10, at);
            n->Release();
        }
        return SUCCEEDED(ring->Play(0, 0, DSBPLAY_LOOPING));
    }
    // Fills what the play cursor has freed.
    void Feed(const std::vector<BYTE>& noise) {
        DWORD play = 0, write = 0;
        if (!ring || FAILED(ring->GetCurrentPosition(&play, &write))) return;
        DWORD freeBytes = (play + ringBytes - written) % ringBytes;
        freeBytes -= freeBytes % 4;
        void *a = nullptr, *b = nullptr;
        DWORD an = 0, bn = 0;
        if (freeBytes < 4 || FAILED(ring->Lock(written, freeBytes, &a, &an, &b, &bn, 0))) return;
        if (a) std::memcpy(a, noise.data(), std::min<size_t>(an, noise.size()));
        if (b) std::memcpy(b, noise.data(), std::min<size_t>(bn, noise.size()));
        ring->Unlock(a, an, b, bn);
        written = (written + an + bn) % ringBytes;
    }
    void Close() {
        if (ring) ring->Stop(), ring->Release(), ring = nullptr;
        if (primary) primary->Release(), primary = nullptr;
        if (ds) ds->Release(), ds = nullptr;
        written = 0;
    }
};

std::atomic<long long> g_plainOpens{0}, g_plainOpenFailures{0};
bool g_plainVaried = false;  // --plain-formats 1: half the runs in another format
bool g_plainDevices = false;  // --plain-devices 1: devices enumerated and chosen as a control does

BOOL CALLBACK CollectDevice(LPGUID guid, LPCWSTR, LPCWSTR, LPVOID context) {
    static_cast<std::vector<GUID>*>(context)->push_back(guid ? *guid : GUID_NULL);
    return TRUE;
}

DWORD WINAPI PlainHostThread(void* p) {
    const HostArg arg = *static_cast<HostArg*>(p);
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CallSlot slot(("plain host " + std::to_string(arg.index)).c_str());
    fuzz::Rng rng(fuzz::SubSeed(arg.seed, 78));
    std::vector<BYTE> noise(176400);
    for (BYTE& b : noise) b = static_cast<BYTE>(rng.Below(64));
    HANDLE notify = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    while (!g_stop.load()) {
        PlainRun run;
        bool opened;
        {
            fuzz::DeviceGate gate(g_gate);
            InCall call(slot);
            slot.Begin("plain DirectSound: open and play");
            WAVEFORMATEX wfx = kCdFormat;
            if (g_plainVaried && rng.Chance(50)) {
                static const DWORD rates[] = {8000, 11025, 22050, 44100, 48000};
                wfx.nSamplesPerSec = rates[rng.Below(5)];
                wfx.nChannels = static_cast<WORD>(1 + rng.Below(2));
                wfx.wBitsPerSample = static_cast<WORD>(rng.Chance(50) ? 8 : 16);
                wfx.nBlockAlign = static_cast<WORD>(wfx.nChannels * wfx.wBitsPerSample / 8);
                wfx.nAvgBytesPerSec = wfx.nSamplesPerSec * wfx.nBlockAlign;
            }
            std::vector<GUID> devices;
            GUID chosen = GUID_NULL;
            if (g_plainDevices) {
                ::DirectSoundEnumerateW(&CollectDevice, &devices);
                if (devices.size() > 1 && rng.Chance(50)) chosen = devices[1 + rng.Below(static_cast<uint32_t>(devices.size() - 1))];
            }
            opened = run.Open(200 + static_cast<DWORD>(rng.Below(800)), notify, wfx,
                              chosen == GUID_NULL ? nullptr : &chosen);
        }
        ++(opened ? g_plainOpens : g_plainOpenFailures);
        if (!opened) ++g_totals.startFailures;
        // Played for as long as a fuzzed control plays between its starts and
        // stops: mostly a moment, now and then a second or two.
        const DWORD runMs = rng.Below(4) ? 20 + static_cast<DWORD>(rng.Below(200)) : 500 + static_cast<DWORD>(rng.Below(1500));
        const DWORD until = ::GetTickCount() + runMs;
        while (opened && !g_stop.load() && static_cast<LONG>(until - ::GetTickCount()) > 0) {
            ::WaitForSingleObject(notify, 50);
            run.Feed(noise);
        }
        {
            fuzz::DeviceGate gate(g_gate);
            InCall call(slot);
            slot.Begin("plain DirectSound: stop and release");
            run.Close();
        }
        if (!opened) ::Sleep(100);
        ::Sleep(static_cast<DWORD>(rng.Below(20)));
    }
    ::CloseHandle(notify);
    ::CoUninitialize();
    return 0;
}

// A host whose controls are made, connected and released but never played:
// what the workers and the media objects cost without any device.
DWORD WINAPI IdleHostThread(void* p) {
    const HostArg arg = *static_cast<HostArg*>(p);
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CallSlot slot(("idle host " + std::to_string(arg.index)).c_str());
    fuzz::Rng rng(fuzz::SubSeed(arg.seed, 79));
    while (!g_stop.load()) {
        IRIRevuvu2* c = nullptr;
        {
            InCall call(slot);
            slot.Begin("CoCreateInstance(RIRevuvu2), never played");
            if (FAILED(::CoCreateInstance(CLSID_RIRevuvu2, nullptr, CLSCTX_INPROC_SERVER, IID_IRIRevuvu2,
                                          reinterpret_cast<void**>(&c))) ||
                !c) {
                ++g_totals.failures;
                ::Sleep(1000);
                continue;
            }
        }
        EventSinkStub sink;
        IConnectionPointContainer* cpc = nullptr;
        IConnectionPoint* cp = nullptr;
        DWORD cookie = 0;
        c->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc));
        if (cpc) cpc->FindConnectionPoint(DIID__IRIRevuvu2Events, &cp), cpc->Release();
        if (cp) cp->Advise(&sink, &cookie);
        const DWORD until = ::GetTickCount() + static_cast<DWORD>(rng.Below(arg.generationMs / 10 + 1));
        while (!g_stop.load() && static_cast<LONG>(until - ::GetTickCount()) > 0) {
            LONG v = 0;
            c->get_DevicesCount(&v);
            c->put_RequestInterval(static_cast<LONG>(10 + rng.Below(40)));
            ++g_totals.calls;
            ::Sleep(20);
        }
        if (cp) cp->Unadvise(cookie), cp->Release();
        {
            InCall call(slot);
            slot.Begin("the host's last Release() of an idle control");
            if (c->Release() != 0) ++g_totals.releaseNotLast, ++g_totals.failures;
        }
        ++g_totals.generations;
    }
    ::CoUninitialize();
    return 0;
}

long ArgValue(int argc, char** argv, const char* name, long fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::strtol(argv[i + 1], nullptr, 0);
    return fallback;
}

void Warm() {
    // The platform's own threads and caches (audio driver, COM) come up with
    // the first control; they are not ours to count.
    IRIRevuvu2* c = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_RIRevuvu2, nullptr, CLSCTX_INPROC_SERVER, IID_IRIRevuvu2,
                                  reinterpret_cast<void**>(&c))) ||
        !c)
        return;
    IUnknown* feed = MakeFeedBlock(1);
    if (c->StartPlay() == S_OK && feed) c->SendData(feed);
    ::Sleep(300);
    c->Release();
    if (feed) feed->Release();
    ::Sleep(300);
}


// How many handles of each kind the process holds ("Event 12, Key 3, ..."),
// for telling what a growth in handles is made of.
std::map<std::string, long> HandleKinds() {
    using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<QueryObject>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    std::map<std::string, long> kinds;
    int freeRun = 0;
    for (ULONG_PTR value = 4; freeRun < 512; value += 4) {
        DWORD flags = 0;
        const HANDLE h = reinterpret_cast<HANDLE>(value);
        if (!::GetHandleInformation(h, &flags)) {
            ++freeRun;
            continue;
        }
        freeRun = 0;
        alignas(8) BYTE info[512] = {};
        std::string name = "?";
        constexpr int kObjectTypeInformation = 2;
        if (query && query(h, kObjectTypeInformation, info, sizeof info, nullptr) >= 0) {
            const auto* text = reinterpret_cast<const UNICODE_STRING*>(info);
            name.clear();
            for (USHORT i = 0; text->Buffer && i < text->Length / 2; ++i) name += static_cast<char>(text->Buffer[i]);
        }
        ++kinds[name];
    }
    return kinds;
}

std::string KindsGrowth(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
    std::string text;
    std::map<std::string, long> all = before;
    for (const auto& [k, n] : after) all[k] += 0;
    for (const auto& [k, n] : all) {
        const long was = before.count(k) ? before.at(k) : 0;
        const long now = after.count(k) ? after.at(k) : 0;
        if (now == was) continue;
        if (!text.empty()) text += ", ";
        text += k + " " + std::to_string(was) + " -> " + std::to_string(now);
    }
    return text.empty() ? "no change" : text;
}

// Bytes in use in every heap of the process (the blocks not freed), and the
// bytes the heaps hold committed. Private bytes that grow while the bytes in
// use stay flat are a heap keeping what it once grew to, not a leak.
struct HeapFigures {
    long long busyBytes = 0, blocks = 0, freeBytes = 0;
};

HeapFigures ReadHeapFigures() {
    HeapFigures f;
    HANDLE heaps[256];
    const DWORD n = ::GetProcessHeaps(256, heaps);
    for (DWORD i = 0; i < n && i < 256; ++i) {
        if (!::HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY e{};
        while (::HeapWalk(heaps[i], &e))
            if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) f.busyBytes += e.cbData, ++f.blocks;
            else if (!(e.wFlags & (PROCESS_HEAP_REGION | PROCESS_HEAP_UNCOMMITTED_RANGE))) f.freeBytes += e.cbData;
        ::HeapUnlock(heaps[i]);
    }
    return f;
}

std::string DescribeHeaps(const HeapFigures& h) {
    char text[128];
    std::snprintf(text, sizeof text, "heap blocks in use %lld (%.2f MB), free in the heaps %.2f MB", h.blocks,
                  static_cast<double>(h.busyBytes) / (1024.0 * 1024.0), static_cast<double>(h.freeBytes) / (1024.0 * 1024.0));
    return text;
}

// The heap blocks in use now that were not in use at `before` (by address and
// size), grouped by size, with the first bytes of one of each: what a leak
// is made of.
using HeapBlocks = std::vector<std::pair<ULONG_PTR, DWORD>>;  // sorted; one allocation

HeapBlocks ReadHeapBlocks(size_t expected) {
    // Nothing is allocated while a heap is walked (the walk would meet the
    // new blocks): the entries go into room reserved before.
    HeapBlocks seen;
    seen.reserve(expected + 4096);
    HANDLE heaps[256];
    const DWORD n = ::GetProcessHeaps(256, heaps);
    for (DWORD i = 0; i < n && i < 256; ++i) {
        if (!::HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY e{};
        while (::HeapWalk(heaps[i], &e))
            if ((e.wFlags & PROCESS_HEAP_ENTRY_BUSY) && seen.size() < seen.capacity())
                seen.push_back({reinterpret_cast<ULONG_PTR>(e.lpData), e.cbData});
        ::HeapUnlock(heaps[i]);
    }
    std::sort(seen.begin(), seen.end());
    seen.shrink_to_fit();
    return seen;
}

void PrintNewBlocks(const HeapBlocks& before, const HeapBlocks& now) {
    std::map<DWORD, std::pair<long, ULONG_PTR>> bySize;  // size -> count, one address
    for (const auto& key : now)
        if (!std::binary_search(before.begin(), before.end(), key) &&
            key.first != reinterpret_cast<ULONG_PTR>(before.data()) && key.first != reinterpret_cast<ULONG_PTR>(now.data())) {
            auto& entry = bySize[key.second];
            ++entry.first;
            entry.second = key.first;
        }
    std::vector<std::pair<long long, DWORD>> order;
    for (const auto& [size, entry] : bySize) order.push_back({static_cast<long long>(size) * entry.first, size});
    std::sort(order.rbegin(), order.rend());
    for (size_t i = 0; i < order.size() && i < 12; ++i) {
        const DWORD size = order[i].second;
        const auto& entry = bySize[size];
        std::string bytes;
        // Copied with a call that fails rather than faults, should the block
        // have gone meanwhile.
        BYTE p[24] = {};
        SIZE_T got = 0;
        ::ReadProcessMemory(::GetCurrentProcess(), reinterpret_cast<const void*>(entry.second), p,
                            std::min<SIZE_T>(size, sizeof p), &got);
        for (DWORD k = 0; k < got; ++k) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", p[k]);
            bytes += hex;
        }
        std::printf("soak: new heap blocks: %ld of %lu bytes (%lld in all), first bytes %s\n", entry.first,
                    static_cast<unsigned long>(size), order[i].first, bytes.c_str());
    }
}

// Whether a loaded server still has objects (or locks) alive: after every
// host has released everything it made, any would be leaked references.
const char* ObjectsAlive(const wchar_t* dll) {
    HMODULE m = ::GetModuleHandleW(dll);
    if (!m) return "not loaded";
    using CanUnload = HRESULT(STDAPICALLTYPE*)();
    const auto can = reinterpret_cast<CanUnload>(reinterpret_cast<void*>(::GetProcAddress(m, "DllCanUnloadNow")));
    if (!can) return "?";
    return can() == S_OK ? "none alive" : "OBJECTS ALIVE";
}

void WarmPlain() {
    HANDLE notify = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::vector<BYTE> noise(176400);
    PlainRun run;
    if (run.Open(500, notify)) {
        for (int i = 0; i < 6; ++i) ::WaitForSingleObject(notify, 50), run.Feed(noise);
    }
    run.Close();
    ::CloseHandle(notify);
    ::Sleep(300);
}

// --probe-failed-opens N, run while no sound server is reachable: what one
// failed open leaves behind, first for DirectSound used directly, then for
// the control's StartPlay, with the handles by kind.
int ProbeFailedOpens(long n) {
    auto plainOpen = [] {
        IDirectSound8* ds = nullptr;
        HRESULT hr = ::DirectSoundCreate8(nullptr, &ds, nullptr);
        if (ds) {
            ds->SetCooperativeLevel(::GetForegroundWindow(), DSSCL_PRIORITY);
            DSBUFFERDESC pd{sizeof(DSBUFFERDESC), DSBCAPS_PRIMARYBUFFER | DSBCAPS_STICKYFOCUS, 0, 0, nullptr, GUID_NULL};
            IDirectSoundBuffer* primary = nullptr;
            hr = ds->CreateSoundBuffer(&pd, &primary, nullptr);
            if (primary) hr = primary->SetFormat(&kCdFormat), primary->Release();
            ds->Release();
        }
        return hr;
    };
    auto controlOpen = [] {
        IRIRevuvu2* c = nullptr;
        HRESULT hr = ::CoCreateInstance(CLSID_RIRevuvu2, nullptr, CLSCTX_INPROC_SERVER, IID_IRIRevuvu2,
                                        reinterpret_cast<void**>(&c));
        if (!c) return hr;
        hr = c->StartPlay();
        c->Release();
        return hr;
    };
    const HRESULT plainFirst = plainOpen(), controlFirst = controlOpen();  // warm
    std::printf("probe: first plain open 0x%08lX, first StartPlay 0x%08lX\n", static_cast<unsigned long>(plainFirst),
                static_cast<unsigned long>(controlFirst));
    // The sound server is taken away from outside once this process has
    // played: wait until a plain open fails.
    HRESULT failing = S_OK;
    for (int i = 0; i < 300 && SUCCEEDED(failing = plainOpen()); ++i) ::Sleep(100);
    std::printf("probe: now a plain open gives 0x%08lX\n", static_cast<unsigned long>(failing));
    controlOpen();
    const auto k0 = HandleKinds();
    const long long p0 = tavel_test::CountPrivateBytes();
    long plainFailed = 0, controlFailed = 0;
    for (long i = 0; i < n; ++i) plainFailed += FAILED(plainOpen()) ? 1 : 0;
    const auto k1 = HandleKinds();
    const long long p1 = tavel_test::CountPrivateBytes();
    for (long i = 0; i < n; ++i) controlFailed += FAILED(controlOpen()) ? 1 : 0;
    const auto k2 = HandleKinds();
    const long long p2 = tavel_test::CountPrivateBytes();
    std::printf("probe: %ld plain DirectSound opens, %ld failed: handles %s, private %+lld bytes\n", n, plainFailed,
                KindsGrowth(k0, k1).c_str(), p1 - p0);
    std::printf("probe: %ld controls made, StartPlay and released, %ld StartPlay failed: handles %s, private %+lld bytes\n",
                n, controlFailed, KindsGrowth(k1, k2).c_str(), p2 - p1);
    return 0;
}

// --probe-startplay: what each step of playing holds, in threads, handles and
// private bytes, for DirectSound used directly and for the control, with
// where each new thread started. Taken after a warm-up, so one-time costs of
// loading the audio path are not counted.
DWORD WINAPI WaitOn(void* event) { return ::WaitForSingleObject(static_cast<HANDLE>(event), INFINITE); }

int ProbeStartPlay() {
    std::vector<DWORD> known = tavel_test::ThreadIds();
    tavel_test::ProcessCounts last = tavel_test::TakeProcessCounts();
    auto step = [&](const char* what, DWORD settleMs) {
        ::Sleep(settleMs);
        const tavel_test::ProcessCounts now = tavel_test::TakeProcessCounts();
        std::printf("probe: %-46s threads %+ld, handles %+ld, private %+8.2f MB  (now %s)\n", what,
                    static_cast<long>(now.threads - last.threads), now.handles - last.handles,
                    (static_cast<double>(now.privateBytes) - static_cast<double>(last.privateBytes)) / 1048576.0,
                    tavel_test::DescribeCounts(now).c_str());
        const std::vector<DWORD> ids = tavel_test::ThreadIds();
        for (DWORD id : ids)
            if (std::find(known.begin(), known.end(), id) == known.end())
                std::printf("probe:     new %s\n", tavel_test::ThreadOrigin(id).c_str());
        known = ids;
        last = now;
    };
    Warm();
    WarmPlain();
    step("after the warm-up", 500);
    {
        // What one thread costs the process here, whoever makes it.
        HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE t = ::CreateThread(nullptr, 0, &WaitOn, stop, 0, nullptr);
        step("a plain thread, default stack", 200);
        ::SetEvent(stop);
        ::WaitForSingleObject(t, INFINITE);
        ::CloseHandle(t);
        ::CloseHandle(stop);
        step("the plain thread ended", 200);
    }
    {
        HANDLE notify = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        IDirectSound8* ds = nullptr;
        ::DirectSoundCreate8(nullptr, &ds, nullptr);
        if (!ds) return 1;
        step("plain: DirectSoundCreate8", 200);
        ds->SetCooperativeLevel(::GetForegroundWindow(), DSSCL_PRIORITY);
        DSBUFFERDESC pd{sizeof(DSBUFFERDESC), DSBCAPS_PRIMARYBUFFER | DSBCAPS_STICKYFOCUS, 0, 0, nullptr, GUID_NULL};
        IDirectSoundBuffer* primary = nullptr;
        ds->CreateSoundBuffer(&pd, &primary, nullptr);
        if (primary) primary->SetFormat(&kCdFormat);
        step("plain: primary buffer in CD format", 200);
        WAVEFORMATEX wfx = kCdFormat;
        DSBUFFERDESC rd{sizeof(DSBUFFERDESC), DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GLOBALFOCUS | DSBCAPS_GETCURRENTPOSITION2,
                        176400, 0, &wfx, GUID_NULL};
        IDirectSoundBuffer* ring = nullptr;
        ds->CreateSoundBuffer(&rd, &ring, nullptr);
        if (ring) ring->Play(0, 0, DSBPLAY_LOOPING);
        step("plain: 1 s ring playing", 300);
        if (ring) ring->Stop(), ring->Release();
        if (primary) primary->Release();
        ds->Release();
        step("plain: all released", 1000);
        ::CloseHandle(notify);
    }
    {
        IRIRevuvu2* c = nullptr;
        ::CoCreateInstance(CLSID_RIRevuvu2, nullptr, CLSCTX_INPROC_SERVER, IID_IRIRevuvu2, reinterpret_cast<void**>(&c));
        if (!c) return 1;
        step("control: created", 200);
        c->StartPlay();
        step("control: StartPlay", 200);
        IUnknown* feed = MakeFeedBlock(1);
        for (int i = 0; i < 5; ++i) c->SendData(feed);
        step("control: 500 ms sent, ring playing", 300);
        c->StopPlay();
        step("control: StopPlay", 1000);
        c->StartPlay();
        for (int i = 0; i < 5; ++i) c->SendData(feed);
        step("control: StartPlay and 500 ms again", 300);
        c->StopPlay();
        step("control: StopPlay again", 1000);
        c->Release();
        if (feed) feed->Release();
        step("control: released", 1000);
    }
    return 0;
}

enum class HostKind { control, idle, plain };

HostKind KindArg(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--mode") == 0) {
            if (std::strcmp(argv[i + 1], "idle") == 0) return HostKind::idle;
            if (std::strcmp(argv[i + 1], "plain") == 0) return HostKind::plain;
        }
    return HostKind::control;
}

const char* KindName(HostKind k) {
    return k == HostKind::plain ? "plain DirectSound" : k == HostKind::idle ? "never-played control" : "control";
}

LPTHREAD_START_ROUTINE HostProc(HostKind k) {
    return k == HostKind::plain ? &PlainHostThread : k == HostKind::idle ? &IdleHostThread : &HostThread;
}

}  // namespace


int main(int argc, char** argv) {
    const long seconds = ArgValue(argc, argv, "--seconds", 600);
    const long controls = ArgValue(argc, argv, "--controls", 8);
    const long generationSeconds = ArgValue(argc, argv, "--generation-seconds", 30);
    const bool withFuzz = ArgValue(argc, argv, "--fuzz", 1) != 0;
    const long reportSeconds = ArgValue(argc, argv, "--report-seconds", 60);
    const long roundSeconds = std::max(1L, ArgValue(argc, argv, "--round-seconds", 60));
    const HostKind kind = KindArg(argc, argv);
    g_plainVaried = ArgValue(argc, argv, "--plain-formats", 0) != 0;
    g_plainDevices = ArgValue(argc, argv, "--plain-devices", 0) != 0;
    // Set by ./tavel soak when it restarts the sound server during the run.
    const bool serverRestarts = ArgValue(argc, argv, "--server-restarts", 0) != 0;
    // Wine's DirectSound crashes when devices are opened and closed on several
    // threads of one process at once; a host can keep its controls from doing
    // that by opening and closing one at a time.
    const bool serialize = ArgValue(argc, argv, "--serialize-devices", 0) != 0;
    if (serialize) g_gate = &g_deviceGate;
    uint64_t seed = static_cast<uint64_t>(ArgValue(argc, argv, "--seed", 0));
    seed = tavel_test::SeedFromEnvironment("TAVEL_FUZZ_SEED", seed);
    if (seed == 0) seed = ::GetTickCount();
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // The run is cut into rounds; after each one every host has released what
    // it made and the process is counted. The first round is the warm-up: it
    // brings up what the platform keeps once it has been used this hard (its
    // audio threads, the heap grown to the peak of eight players), so growth
    // is judged from its end to the end of the last.
    const long rounds = std::max(2L, seconds / roundSeconds);
    const ULONGLONG roundMs = static_cast<ULONGLONG>(seconds) * 1000 / static_cast<ULONGLONG>(rounds);

    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    fuzz::StartWatchdog(kSoakCallBoundMs);
    fuzz::SetWatchdogContext("soak: seed " + std::to_string(seed) + " (TAVEL_FUZZ_SEED), " + std::to_string(controls) +
                             " " + KindName(kind) + " hosts, " + std::to_string(seconds) + " s");
    fuzz::SetWatchdogReporter(&ReportSoFar);
    std::printf("soak: %ld s in %ld rounds, %ld %s hosts, seed %llu (TAVEL_FUZZ_SEED), a new control every %ld s per host%s%s\n",
                seconds, rounds, controls, KindName(kind), static_cast<unsigned long long>(seed), generationSeconds,
                serialize ? ", devices opened and closed one at a time" : "",
                serverRestarts ? ", sound server restarted from outside" : "");
    if (const long probe = ArgValue(argc, argv, "--probe-failed-opens", 0)) {
        const int rc = ProbeFailedOpens(probe);
        std::fflush(stdout);
        ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(rc));
    }
    if (ArgValue(argc, argv, "--probe-startplay", 0)) {
        const int rc = ProbeStartPlay();
        std::fflush(stdout);
        ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(rc));
    }
    if (kind == HostKind::plain) WarmPlain();
    else Warm();
    g_before = tavel_test::TakeProcessCounts();
    const std::vector<DWORD> threadsBefore = tavel_test::ThreadIds();
    std::printf("soak: at the start: %s\n", tavel_test::DescribeCounts(g_before).c_str());
    g_startTick = ::GetTickCount64();

    std::vector<HostArg> args(static_cast<size_t>(controls));
    tavel_test::ProcessCounts afterFirst, after;
    std::map<std::string, long> kindsAfterFirst;
    HeapFigures heapsAfterFirst, heapsAtEnd;
    long long startFailuresAfterFirst = 0;
    HeapBlocks blocksAfterFirst;
    const ULONGLONG reportMs = static_cast<ULONGLONG>(reportSeconds > 0 ? reportSeconds : 60) * 1000;
    ULONGLONG nextReport = g_startTick + reportMs;
    for (long round = 1; round <= rounds; ++round) {
        g_stop = false;
        std::vector<HANDLE> threads;
        for (long i = 0; i < controls; ++i) {
            // Generations staggered, so releases do not all come at once.
            args[static_cast<size_t>(i)] = {static_cast<int>(i),
                                            fuzz::SubSeed(seed, static_cast<uint64_t>(round * 1000 + i)),
                                            static_cast<DWORD>(generationSeconds * 1000 * (controls + i) / controls),
                                            withFuzz};
            HANDLE t = ::CreateThread(nullptr, 0, HostProc(kind), &args[static_cast<size_t>(i)], 0, nullptr);
            if (t) threads.push_back(t);
        }
        const ULONGLONG endTick = g_startTick + roundMs * static_cast<ULONGLONG>(round);
        while (::GetTickCount64() < endTick) {
            ::Sleep(200);
            if (::GetTickCount64() >= nextReport) {
                nextReport += reportMs;
                std::printf("soak: %llu s: %s; now %s\n", (::GetTickCount64() - g_startTick) / 1000,
                            TotalsText().c_str(), tavel_test::DescribeCounts(tavel_test::TakeProcessCounts()).c_str());
            }
        }
        g_stop = true;
        ::WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
        for (HANDLE t : threads) ::CloseHandle(t);
        // Let exiting threads be reported gone (the platform's audio threads
        // end a moment after the last device), then count.
        after = tavel_test::TakeProcessCounts();
        for (int i = 0; i < 50 && after.threads > g_before.threads; ++i) {
            ::Sleep(100);
            after = tavel_test::TakeProcessCounts();
        }
        if (round == 1) afterFirst = after, kindsAfterFirst = HandleKinds(), startFailuresAfterFirst = g_totals.startFailures.load();
        const HeapFigures heaps = ReadHeapFigures();
        if (round == 1) heapsAfterFirst = heaps, blocksAfterFirst = ReadHeapBlocks(static_cast<size_t>(heaps.blocks));
        heapsAtEnd = heaps;
        std::printf("soak: round %ld of %ld done at %llu s: %s, %s; control objects: %s, media objects: %s\n", round,
                    rounds, (::GetTickCount64() - g_startTick) / 1000, tavel_test::DescribeCounts(after).c_str(),
                    DescribeHeaps(heaps).c_str(), ObjectsAlive(L"tavelstrom.dll"), ObjectsAlive(L"tavelmedia.dll"));
    }
    const double ran = static_cast<double>(::GetTickCount64() - g_startTick) / 1000.0;
    std::printf("soak: ran %.0f s with %ld %s hosts at a time\n", ran, controls, KindName(kind));
    std::printf("soak: %s\n", TotalsText().c_str());
    if (kind == HostKind::plain)
        std::printf("soak: plain DirectSound devices opened %lld times, %lld failed\n", g_plainOpens.load(),
                    g_plainOpenFailures.load());
    else
        std::printf("soak: StartPlay opened a device %lld times, and %lld times it could not (the device gone, for one, "
                    "or a format that cannot be played)\n",
                    g_totals.starts.load(), g_totals.startFailures.load());
    std::printf("soak: releases over 1 s: %lld, the longest %ld ms\n", g_totals.slowReleases.load(),
                g_totals.longestReleaseMs.load());
    std::printf("soak: crashes 0, hangs 0 (either would have ended the run with its report)\n");
    std::printf("soak: at the start:       %s\n", tavel_test::DescribeCounts(g_before).c_str());
    std::printf("soak: after round 1:      %s\n", tavel_test::DescribeCounts(afterFirst).c_str());
    std::printf("soak: at the end:         %s\n", tavel_test::DescribeCounts(after).c_str());

    for (DWORD id : tavel_test::ThreadIds()) {
        bool old = false;
        for (DWORD b : threadsBefore) old = old || b == id;
        if (!old && id != ::GetCurrentThreadId()) std::printf("soak: left over: %s\n", tavel_test::ThreadOrigin(id).c_str());
    }
    // Judged from the end of the warm-up round to the end of the last, by
    // what the process holds with every host's objects released:
    //  - threads: none more (a worker left behind is one per control life);
    //  - handles: a few more of any kind, and one event more for each
    //    StartPlay the platform refused: Wine's DirectSound keeps the event
    //    of a device whose opening failed after its sound server went away,
    //    whoever opens it (--probe-failed-opens shows one per failed open
    //    for DirectSound used directly and for StartPlay alike);
    //  - memory in use: private bytes less the free space inside the heaps
    //    (a heap keeps what it grew to, and blocks freed in a different
    //    order leave it more room, not more use), at most one thread's worth
    //    (4 MB under Wine: a leaked thread, or 4 MB of blocks, fails);
    //  - heap blocks in use: at most 256 KB more, and 128 bytes for each
    //    refused device open. Wine keeps an audio session of 60 bytes for
    //    every audio stream it opens, and a device whose opening failed
    //    leaves two format records and a lock record (112 bytes) besides
    //    its event; a plain DirectSound loop leaves the same.
    const long threadGrowth = after.threads - g_before.threads;
    const long handleGrowth = (after.handles >= 0 && afterFirst.handles >= 0) ? after.handles - afterFirst.handles : 0;
    const std::map<std::string, long> kindsAtEnd = HandleKinds();
    const auto kindCount = [](const std::map<std::string, long>& m, const char* k) {
        const auto it = m.find(k);
        return it == m.end() ? 0L : it->second;
    };
    const long eventGrowth = kindCount(kindsAtEnd, "Event") - kindCount(kindsAfterFirst, "Event");
    const long otherHandleGrowth = handleGrowth - eventGrowth;
    const long long refusedAfterWarmUp = g_totals.startFailures.load() - startFailuresAfterFirst;
    const auto mb = [](long long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); };
    const long long privateGrowth =
        static_cast<long long>(after.privateBytes) - static_cast<long long>(afterFirst.privateBytes);
    const long long inUseGrowth = privateGrowth - (heapsAtEnd.freeBytes - heapsAfterFirst.freeBytes);
    const long long heapInUseGrowth = heapsAtEnd.busyBytes - heapsAfterFirst.busyBytes;
    if (rounds > 1) PrintNewBlocks(blocksAfterFirst, ReadHeapBlocks(static_cast<size_t>(heapsAtEnd.blocks)));
    std::printf("soak: handles by kind, after round 1 and at the end: %s\n", KindsGrowth(kindsAfterFirst, kindsAtEnd).c_str());
    std::printf("soak: growth after the warm-up round: %ld threads, %ld handles (%ld events, %ld others; device opens "
                "refused %lld times meanwhile), private %+.2f MB of which free in the heaps %+.2f MB, so in use "
                "%+.2f MB; heap blocks in use %+.2f MB\n",
                threadGrowth, handleGrowth, eventGrowth, otherHandleGrowth, refusedAfterWarmUp, mb(privateGrowth),
                mb(heapsAtEnd.freeBytes - heapsAfterFirst.freeBytes), mb(inUseGrowth), mb(heapInUseGrowth));
    std::printf("soak: oleaut32's string cache %s\n",
                ::GetEnvironmentVariableW(L"OANOCACHE", nullptr, 0) ? "off (OANOCACHE): freed strings are freed"
                                                                   : "on: it keeps freed strings, up to tens of MB");
    constexpr long kHandleSlack = 8;
    constexpr long long kInUseSlackBytes = 4ll << 20;
    const long long kHeapInUseSlackBytes = (256ll << 10) + 128 * refusedAfterWarmUp;
    bool ok = true;
    if (threadGrowth > 0) std::printf("soak: FAIL: %ld more threads\n", threadGrowth), ok = false;
    if (otherHandleGrowth > kHandleSlack)
        std::printf("soak: FAIL: %ld more handles other than events (allowed %ld)\n", otherHandleGrowth, kHandleSlack),
            ok = false;
    if (eventGrowth > kHandleSlack + refusedAfterWarmUp)
        std::printf("soak: FAIL: %ld more events (allowed %ld, and one for each of %lld refused device opens)\n", eventGrowth,
                    kHandleSlack, refusedAfterWarmUp),
            ok = false;
    if (inUseGrowth > kInUseSlackBytes)
        std::printf("soak: FAIL: %.2f MB more memory in use (allowed %.0f MB)\n", mb(inUseGrowth), mb(kInUseSlackBytes)),
            ok = false;
    if (heapInUseGrowth > kHeapInUseSlackBytes)
        std::printf("soak: FAIL: %.2f MB more heap blocks in use (allowed %.2f MB)\n", mb(heapInUseGrowth),
                    mb(kHeapInUseSlackBytes)),
            ok = false;
    // And from the start, with the warm-up round: what a leak in that round
    // alone, or the platform's first use, can have added at most.
    const long handlesSinceStart = (after.handles >= 0 && g_before.handles >= 0) ? after.handles - g_before.handles : 0;
    const double privateSinceStartMb = mb(static_cast<long long>(after.privateBytes) - static_cast<long long>(g_before.privateBytes));
    if (!serverRestarts && handlesSinceStart > 16)
        std::printf("soak: FAIL: %ld more handles than at the start\n", handlesSinceStart), ok = false;
    const double privateSinceStartToleranceMb = serverRestarts ? 64.0 : 32.0;
    if (privateSinceStartMb > privateSinceStartToleranceMb)
        std::printf("soak: FAIL: %.1f MB more private bytes than at the start (tolerance %.0f MB)\n", privateSinceStartMb,
                    privateSinceStartToleranceMb),
            ok = false;
    if (g_totals.failures.load() != 0) std::printf("soak: FAIL: %lld failures\n", g_totals.failures.load()), ok = false;
    std::printf("soak: verdict: %s\n", ok ? "PASSED (nothing grew beyond the bounds above)" : "FAILED (see FAIL above)");
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), ok ? 0 : 1);
    return ok ? 0 : 1;
}
