// CPU time of playing a stretch of audio on Wine's DirectSound, either through
// the control (its own worker threads, a sink answering OnRequest with
// SendData, as a host would) or with a minimal host-side DirectSound streaming
// loop with the same ring: the control's length, creation flags and ten
// notification positions, woken by them and filling what the play cursor has
// freed, no control in between. The same seeded noise is played either way;
// it is generated before the measurement. Several streams play at once in one
// process when asked (one control each, or one plain loop on a thread each).
//
//   bench_cpu --mode control|plain [--seconds N] [--ring-ms N] [--streams N] [--threads]
//
// Prints the process's user and kernel time spent from opening the devices to
// closing them again (GetProcessTimes before and after), and the wall time.
// --threads adds each thread's share of the playing (GetThreadTimes from the
// start until the last stream has played out), summed by kind: the control's
// dispatchers, notification threads and request timers, the plain loops, the
// host's own thread and the platform's threads (Wine's mixer and sound client).
#include <windows.h>
#include <ocidl.h>
#include <tlhelp32.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/ring_writer.h"
#include "bench/events/bench_util.h"
#include "com/event_sink.h"
#include "com/handle.h"
#include "events/event_codes.h"
#include "support/control_fixture.h"
#include "support/noise_stimulus.h"
#include "support/plain_dsound_loop.h"
#include "support/recording_sink.h"
#include "support/test_media.h"

using namespace tavel_bench;

namespace {

constexpr size_t kBlockFrames = 4410;   // 100 ms per block
constexpr double kTargetQueuedMs = 500;  // what the host keeps queued

// Feeds the control from memory on the dispatcher thread and reports the end.
class FeedingSink final : public tavel::StackEventSink<_IRIRevuvu2Events, &DIID__IRIRevuvu2Events> {
public:
    FeedingSink(IRIRevuvu2* control, const std::vector<BYTE>& pcm, const tavel::FormatRecord& format)
        : m_control(control), m_pcm(pcm), m_format(format), m_done(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    STDMETHOD(Invoke)(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) noexcept override {
        if (id == tavel::kEventRequest) {
            ++requests;
            Feed();
        } else if (id == tavel::kEventStopPlay && m_offset >= m_pcm.size()) {
            ::SetEvent(m_done.get());
        }
        return S_OK;
    }

    // Sends blocks until about half a second is queued or the data ends.
    void Feed() noexcept {
        tavel::ScopedLock lock(m_lock);
        while (m_offset < m_pcm.size() && failure == S_OK) {
            double queuedMs = 0;
            m_control->get_BufferDuration(&queuedMs);
            if (queuedMs >= kTargetQueuedMs) return;
            const size_t n = std::min(kBlockFrames * 4, m_pcm.size() - m_offset);
            tavel_test::TestBlock* b = tavel_test::MakeBlockFrom(m_format, m_pcm, m_offset, n);
            const HRESULT hr = m_control->SendData(static_cast<IDataBlock*>(b));
            b->Release();
            if (FAILED(hr)) {
                failure = hr;
                ::SetEvent(m_done.get());
                return;
            }
            m_offset += n;
            ++blocks;
        }
    }

    HANDLE Done() const noexcept { return m_done.get(); }
    long requests = 0, blocks = 0;
    HRESULT failure = S_OK;

private:
    IRIRevuvu2* m_control;
    const std::vector<BYTE>& m_pcm;
    tavel::FormatRecord m_format;
    tavel::CriticalSection m_lock;
    size_t m_offset = 0;
    tavel::UniqueHandle m_done;
};

// ---------------------------------------------------------------- per thread

// Every thread of this process and its CPU time so far (user + kernel, ms).
std::map<DWORD, double> ThreadCpuMs() {
    std::map<DWORD, double> times;
    tavel::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return times;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    const DWORD self = ::GetCurrentProcessId();
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != self) continue;
        tavel::UniqueHandle thread(::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID));
        FILETIME created, exited, kernel, user;
        if (!thread || !::GetThreadTimes(thread.get(), &created, &exited, &kernel, &user)) continue;
        auto ms = [](const FILETIME& f) {
            return static_cast<double>((static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 10000.0;
        };
        times[entry.th32ThreadID] = ms(user) + ms(kernel);
    }
    return times;
}

// The kind each thread of ours is; anything else is the platform's.
using ThreadKinds = std::map<DWORD, std::string>;

// Names each thread of ours after its kind, so that tools outside the
// process (perf, top) tell them apart too.
void NameThreads(const ThreadKinds& kinds) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set) return;
    for (const auto& [id, kind] : kinds) {
        tavel::UniqueHandle thread(::OpenThread(THREAD_SET_LIMITED_INFORMATION, FALSE, id));
        if (!thread) continue;
        const std::string shortName = kind.substr(kind.find(": ") == std::string::npos ? 0 : kind.find(": ") + 2);
        set(thread.get(), std::wstring(shortName.begin(), shortName.end()).c_str());
    }
}

// Prints each kind's CPU between the two snapshots, and what no thread alive
// at the end accounts for (threads that ended meanwhile).
void PrintThreadShares(const std::map<DWORD, double>& before, const std::map<DWORD, double>& after,
                       const ThreadKinds& kinds, double processMs) {
    std::map<std::string, std::pair<double, int>> byKind;
    double sum = 0;
    for (const auto& [id, ms] : after) {
        const auto b = before.find(id);
        const double delta = ms - (b == before.end() ? 0.0 : b->second);
        const auto k = kinds.find(id);
        auto& slot = byKind[k == kinds.end() ? "platform (Wine's threads)" : k->second];
        slot.first += delta;
        slot.second += 1;
        sum += delta;
    }
    for (const auto& [kind, share] : byKind)
        std::printf("  thread %-28s %7.0f ms (%d thread%s)\n", kind.c_str(), share.first, share.second,
                    share.second == 1 ? "" : "s");
    std::printf("  thread %-28s %7.0f ms\n", "(ended meanwhile)", processMs - sum);
}

// ---------------------------------------------------------------- the two sides

struct Run {
    long seconds = 60;
    LONG ringMs = 1000;
    int streams = 1;
    bool threads = false;
};

// Plays pcm through one control per stream, each with its worker threads;
// false on any failure.
bool PlayThroughControls(const Run& run, const std::vector<BYTE>& pcm, DWORD limitMs, std::string* why) {
    const auto format = tavel_test::MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);
    const std::map<DWORD, double> threadsBefore = run.threads ? ThreadCpuMs() : std::map<DWORD, double>{};
    const CpuTimesMs processBefore = ProcessCpuMs();
    ThreadKinds kinds;
    kinds[::GetCurrentThreadId()] = "host (main)";
    std::vector<tavel::CComObject<CRIRevuvu2>*> controls(static_cast<size_t>(run.streams), nullptr);
    std::vector<std::unique_ptr<FeedingSink>> sinks;
    bool ok = true;
    for (auto& c : controls) {
        if (FAILED(tavel_test::CreateControl(&c))) {
            *why = "CreateControl failed";
            ok = false;
            break;
        }
        sinks.push_back(std::make_unique<FeedingSink>(c->Self(), pcm, format));
        if (!tavel_test::Connect(c->Self(), sinks.back().get())) {
            *why = "cannot connect the sink";
            ok = false;
            break;
        }
        c->put_DSBufferSize(run.ringMs);
        kinds[c->Workers().Dispatcher().ThreadId()] = "control: dispatcher";
        kinds[c->Workers().Notifier().ThreadId()] = "control: notification";
    }
    for (size_t i = 0; ok && i < controls.size(); ++i) {
        if (FAILED(controls[i]->StartPlay())) {
            *why = "StartPlay failed";
            ok = false;
            break;
        }
        kinds[controls[i]->Workers().RequestTimer().ThreadId()] = "control: request timer";
        // Queue half a second before the first request, as a host that
        // wants a clean start does.
        sinks[i]->Feed();
    }
    NameThreads(kinds);
    const ULONGLONG start = ::GetTickCount64();
    for (size_t i = 0; ok && i < sinks.size(); ++i) {
        const ULONGLONG spent = ::GetTickCount64() - start;
        const DWORD left = spent < limitMs ? static_cast<DWORD>(limitMs - spent) : 0;
        if (::WaitForSingleObject(sinks[i]->Done(), left) != WAIT_OBJECT_0) {
            *why = "did not reach the end in time";
            ok = false;
        } else if (FAILED(sinks[i]->failure)) {
            *why = "SendData failed";
            ok = false;
        }
    }
    if (ok && run.threads) PrintThreadShares(threadsBefore, ThreadCpuMs(), kinds, ProcessCpuMs().Total() - processBefore.Total());
    long requests = 0, blocks = 0;
    for (auto& s : sinks) requests += s->requests, blocks += s->blocks;
    for (auto& c : controls)
        if (c) c->StopPlay();
    std::fprintf(stderr, "  control: %ld OnRequest events, %ld blocks sent\n", requests, blocks);
    // Release while the sinks are still alive: each control lets go of its own.
    for (auto& c : controls) {
        if (!c) continue;
        const ULONG left = tavel_test::ReleaseLast(c);
        if (left != 0) {
            *why = "last Release returned " + std::to_string(left);
            ok = false;
        }
    }
    return ok;
}

struct PlainStream {
    const std::vector<BYTE>* pcm = nullptr;
    tavel_test::PlainLoopOptions options;
    tavel_test::PlainLoopResult result;
    tavel::UniqueHandle thread;
    DWORD threadId = 0;
    tavel::UniqueHandle hasPlayed{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE release = nullptr;  // set once every loop has played
};

DWORD WINAPI PlainStreamThread(void* p) {
    auto* s = static_cast<PlainStream*>(p);
    WAVEFORMATEX wfx{};
    wfx.wFormatTag = WAVE_FORMAT_PCM;
    wfx.nChannels = 2;
    wfx.nSamplesPerSec = 44100;
    wfx.wBitsPerSample = 16;
    wfx.nBlockAlign = 4;
    wfx.nAvgBytesPerSec = 44100 * 4;
    // Once played, the loop waits with its device open until every loop
    // has played, so the platform's threads are still there to be read.
    s->options.played = [s] {
        ::SetEvent(s->hasPlayed.get());
        ::WaitForSingleObject(s->release, INFINITE);
    };
    s->result = tavel_test::PlayWithPlainDirectSound(*s->pcm, wfx, s->options);
    ::SetEvent(s->hasPlayed.get());
    return 0;
}

// Plays pcm through one plain loop per stream, each on a thread of its own,
// with the ring a control of the same DSBufferSize makes.
bool PlayThroughPlainLoops(const Run& run, const std::vector<BYTE>& pcm, std::string* why) {
    const std::map<DWORD, double> threadsBefore = run.threads ? ThreadCpuMs() : std::map<DWORD, double>{};
    const CpuTimesMs processBefore = ProcessCpuMs();
    tavel::CriticalSection deviceLock;
    std::vector<PlainStream> streams(static_cast<size_t>(run.streams));
    ThreadKinds kinds;
    kinds[::GetCurrentThreadId()] = "host (main)";
    tavel::UniqueHandle release(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    for (PlainStream& s : streams) {
        s.pcm = &pcm;
        s.release = release.get();
        s.options.ringMs = static_cast<DWORD>(run.ringMs);
        // What the control pre-fills: as much as the ring holds, up to 100 ms
        // for a short ring, two intervals of a long one.
        s.options.prefillMs = run.ringMs <= 100 ? static_cast<DWORD>(run.ringMs) : static_cast<DWORD>(run.ringMs) / 5;
        s.options.tailMs = 0;  // the control too ends where its data has played
        s.options.notifyCount = 10;
        s.options.ringFlags = tavel::kRingBufferFlags;
        s.options.deviceLock = &deviceLock;
        s.thread.reset(::CreateThread(nullptr, 0, &PlainStreamThread, &s, 0, &s.threadId));
        if (!s.thread) return *why = "CreateThread failed", false;
        kinds[s.threadId] = "plain loop";
    }
    NameThreads(kinds);
    bool ok = true;
    for (PlainStream& s : streams) ::WaitForSingleObject(s.hasPlayed.get(), INFINITE);
    if (run.threads) {
        PrintThreadShares(threadsBefore, ThreadCpuMs(), kinds, ProcessCpuMs().Total() - processBefore.Total());
    }
    ::SetEvent(release.get());
    for (PlainStream& s : streams) ::WaitForSingleObject(s.thread.get(), INFINITE);
    int underruns = 0;
    for (PlainStream& s : streams) {
        underruns += s.result.underruns;
        if (FAILED(s.result.hr)) {
            ok = false;
            *why = "plain loop failed at " + s.result.failedStep;
        }
    }
    std::fprintf(stderr, "  plain loop: %d under-runs\n", underruns);
    return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring mode;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::wstring(argv[i]) == L"--mode") mode = argv[i + 1];
    if (mode != L"control" && mode != L"plain") {
        std::printf("usage: bench_cpu --mode control|plain [--seconds N] [--ring-ms N] [--streams N] [--threads]\n");
        ExitNow(2);
    }
    Run run;
    run.seconds = OptionLong(argc, argv, L"--seconds", 60);
    run.ringMs = OptionLong(argc, argv, L"--ring-ms", 1000);
    run.streams = static_cast<int>(OptionLong(argc, argv, L"--streams", 1));
    run.threads = OptionFlag(argc, argv, L"--threads");
    if (run.seconds <= 0 || run.ringMs < 20 || run.streams < 1 || run.streams > 64) {
        std::printf("bench_cpu: --seconds above 0, --ring-ms from 20, --streams 1 to 64\n");
        ExitNow(2);
    }
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        std::printf("cpu time: CoInitializeEx failed\n");
        ExitNow(2);
    }
    const std::vector<BYTE> pcm = tavel_test::SeededNoisePcm16(11, static_cast<size_t>(run.seconds) * 44100);
    const DWORD limitMs = static_cast<DWORD>(run.seconds) * 2000 + 10000;

    const char* const label = mode == L"control" ? "control" : "plain DirectSound loop";
    const CpuTimesMs before = ProcessCpuMs();
    const LONGLONG t0 = QpcNow();
    std::string why;
    const bool ok =
        mode == L"control" ? PlayThroughControls(run, pcm, limitMs, &why) : PlayThroughPlainLoops(run, pcm, &why);
    const double wallMs = QpcToUs(QpcNow() - t0) / 1000.0;
    const CpuTimesMs after = ProcessCpuMs();
    ::CoUninitialize();
    if (!ok) {
        std::printf("cpu time %s: FAILED (%s)\n", label, why.c_str());
        ExitNow(1);
    }
    const double user = after.user - before.user, kernel = after.kernel - before.kernel;
    std::printf("cpu time %s, %ld ms ring x %d, %ld s of audio: user %.0f ms + sys %.0f ms = %.0f ms in %.0f ms wall "
                "(%.2f%% of one core)\n",
                label, static_cast<long>(run.ringMs), run.streams, run.seconds, user, kernel, user + kernel, wallMs,
                100.0 * (user + kernel) / wallMs);
    ExitNow(0);
}
