// A long run of several controls in one process, each created through the
// registered server the way a host creates it, fed like a host feeds it
// (data from OnRequest), driven by the API fuzz meanwhile, and released and
// created again from time to time. At the end: the counts of calls, events,
// failures, crashes and hangs, and the process's threads, handles and
// private bytes at the start and the end.
//
//   tavel_soak.exe [--seconds N] [--controls N] [--seed N] [--generation-seconds N]
//                  [--fuzz 0|1] [--serialize-devices 0|1] [--report-seconds N]
//                  [--server-restarts 0|1]
//
// The exit code is 0 only when nothing failed and the resources came back
// within tolerance. A hang (a call over the watchdog's bound) ends the process
// with 86, a crash with 87, both after a report.
#include <windows.h>
#include <objbase.h>
#include <ocidl.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <algorithm>
#include <string>
#include <vector>

#include "com/event_sink.h"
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
    std::atomic<long long> startFailures{0}, releaseNotLast{0}, slowReleases{0};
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
                if (c->StartPlay() != S_OK) ++g_totals.startFailures;
                c->SendData(feed);
            }
            slot.End();
            ::Sleep(20 + rng.Below(80));
        }
        fuzzer->Quiesce();
        g_totals.calls += fuzzer->counts().calls.load();
        g_totals.sinkCalls += fuzzer->counts().sinkCalls.load();
        g_totals.events += fuzzer->counts().events.load();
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
        fuzzer.reset();
        sink.reset();
        ++g_totals.generations;
    }
    if (feed) feed->Release();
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

}  // namespace

int main(int argc, char** argv) {
    const long seconds = ArgValue(argc, argv, "--seconds", 600);
    const long controls = ArgValue(argc, argv, "--controls", 8);
    const long generationSeconds = ArgValue(argc, argv, "--generation-seconds", 30);
    const bool withFuzz = ArgValue(argc, argv, "--fuzz", 1) != 0;
    const long reportSeconds = ArgValue(argc, argv, "--report-seconds", 60);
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

    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    fuzz::StartWatchdog(kSoakCallBoundMs);
    fuzz::SetWatchdogContext("soak: seed " + std::to_string(seed) + " (TAVEL_FUZZ_SEED), " + std::to_string(controls) +
                             " controls, " + std::to_string(seconds) + " s");
    fuzz::SetWatchdogReporter(&ReportSoFar);
    std::printf("soak: %ld s, %ld controls, seed %llu (TAVEL_FUZZ_SEED), a new control every %ld s per host%s\n", seconds,
                controls, static_cast<unsigned long long>(seed), generationSeconds,
                serialize ? ", devices opened and closed one at a time" : "");
    Warm();
    g_before = tavel_test::TakeProcessCounts();
    const std::vector<DWORD> threadsBefore = tavel_test::ThreadIds();
    std::printf("soak: at the start: %s\n", tavel_test::DescribeCounts(g_before).c_str());
    g_startTick = ::GetTickCount64();

    std::vector<HostArg> args(static_cast<size_t>(controls));
    std::vector<HANDLE> threads;
    for (long i = 0; i < controls; ++i) {
        // Generations staggered, so releases do not all come at once.
        args[static_cast<size_t>(i)] = {static_cast<int>(i), fuzz::SubSeed(seed, static_cast<uint64_t>(i)),
                                        static_cast<DWORD>(generationSeconds * 1000 * (controls + i) / controls), withFuzz};
        HANDLE t = ::CreateThread(nullptr, 0, &HostThread, &args[static_cast<size_t>(i)], 0, nullptr);
        if (t) threads.push_back(t);
    }
    const ULONGLONG endTick = g_startTick + static_cast<ULONGLONG>(seconds) * 1000;
    const ULONGLONG reportMs = static_cast<ULONGLONG>(reportSeconds > 0 ? reportSeconds : 60) * 1000;
    ULONGLONG nextReport = g_startTick + reportMs;
    while (::GetTickCount64() < endTick) {
        ::Sleep(200);
        if (::GetTickCount64() >= nextReport) {
            nextReport += reportMs;
            std::printf("soak: %llu s: %s; now %s\n", (::GetTickCount64() - g_startTick) / 1000, TotalsText().c_str(),
                        tavel_test::DescribeCounts(tavel_test::TakeProcessCounts()).c_str());
        }
    }
    g_stop = true;
    ::WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
    for (HANDLE t : threads) ::CloseHandle(t);

    // Let exiting threads be reported gone, then count.
    tavel_test::ProcessCounts after = tavel_test::TakeProcessCounts();
    for (int i = 0; i < 50 && after.threads > g_before.threads; ++i) {
        ::Sleep(100);
        after = tavel_test::TakeProcessCounts();
    }
    const double ran = static_cast<double>(::GetTickCount64() - g_startTick) / 1000.0;
    std::printf("soak: ran %.0f s with %ld controls at a time\n", ran, controls);
    std::printf("soak: %s\n", TotalsText().c_str());
    std::printf("soak: StartPlay refused %lld times when the host wanted to play on (device gone, for one)\n",
                g_totals.startFailures.load());
    std::printf("soak: releases over 1 s: %lld, the longest %ld ms\n", g_totals.slowReleases.load(),
                g_totals.longestReleaseMs.load());
    std::printf("soak: crashes 0, hangs 0 (either would have ended the run with its report)\n");
    std::printf("soak: at the start: %s\n", tavel_test::DescribeCounts(g_before).c_str());
    std::printf("soak: at the end:   %s\n", tavel_test::DescribeCounts(after).c_str());

    // Tolerances: the platform may keep a thread or a few handles of its
    // audio path; the heap keeps some of what it grew to.
    for (DWORD id : tavel_test::ThreadIds()) {
        bool old = false;
        for (DWORD b : threadsBefore) old = old || b == id;
        if (!old && id != ::GetCurrentThreadId()) std::printf("soak: left over: %s\n", tavel_test::ThreadOrigin(id).c_str());
    }
    const long threadGrowth = after.threads - g_before.threads;
    const long handleGrowth = (after.handles >= 0 && g_before.handles >= 0) ? after.handles - g_before.handles : 0;
    const double privateGrowthMb =
        (static_cast<double>(after.privateBytes) - static_cast<double>(g_before.privateBytes)) / (1024.0 * 1024.0);
    bool ok = true;
    if (threadGrowth > 0) std::printf("soak: FAIL: %ld more threads\n", threadGrowth), ok = false;
    if (serverRestarts) {
        // Wine keeps handles of every DirectSound device opened after its
        // sound server went away once (a plain DirectSound loop shows the
        // same: DeviceOnOneThread.DISABLED_PlainDirectSoundHandles), so
        // handles are reported, not judged, when the server is restarted.
        std::printf("soak: %ld more handles: not judged, the sound server was restarted\n", handleGrowth);
    } else if (handleGrowth > 16) {
        std::printf("soak: FAIL: %ld more handles\n", handleGrowth), ok = false;
    }
    const double privateToleranceMb = serverRestarts ? 64.0 : 32.0;
    if (privateGrowthMb > privateToleranceMb)
        std::printf("soak: FAIL: %.1f MB more private bytes (tolerance %.0f MB)\n", privateGrowthMb, privateToleranceMb),
            ok = false;
    if (g_totals.failures.load() != 0) std::printf("soak: FAIL: %lld failures\n", g_totals.failures.load()), ok = false;
    std::printf("soak: %s\n", ok ? "PASSED" : "FAILED");
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), ok ? 0 : 1);
    return ok ? 0 : 1;
}
