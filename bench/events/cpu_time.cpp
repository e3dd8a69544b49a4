// CPU time of playing a stretch of audio on Wine's DirectSound, either through
// the control (its own worker threads, a sink answering OnRequest with
// SendData, as a host would) or with a minimal host-side DirectSound streaming
// loop (a 1 s ring refilled every 10 ms, no control in between). The same
// seeded noise is played either way; it is generated before the measurement.
//
//   bench_cpu --mode control|plain [--seconds N]
//
// Prints the process's user and kernel time spent from opening the device to
// closing it again (GetProcessTimes before and after), and the wall time.
#include <windows.h>
#include <ocidl.h>

#include <cstdio>
#include <string>
#include <vector>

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

// Plays pcm through a control with its worker threads; false on any failure.
bool PlayThroughControl(const std::vector<BYTE>& pcm, DWORD limitMs, std::string* why) {
    const auto format = tavel_test::MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    if (FAILED(tavel_test::CreateControl(&c))) return *why = "CreateControl failed", false;
    bool ok = true;
    {
        FeedingSink sink(c->Self(), pcm, format);
        if (!tavel_test::Connect(c->Self(), &sink)) {
            *why = "cannot connect the sink";
            ok = false;
        } else if (FAILED(c->StartPlay())) {
            *why = "StartPlay failed";
            ok = false;
        } else {
            // Queue half a second before the first request, as a host that
            // wants a clean start does.
            sink.Feed();
            if (::WaitForSingleObject(sink.Done(), limitMs) != WAIT_OBJECT_0) {
                *why = "did not reach the end in time";
                ok = false;
            } else if (FAILED(sink.failure)) {
                *why = "SendData failed";
                ok = false;
            }
            c->StopPlay();
        }
        std::fprintf(stderr, "  control: %ld OnRequest events, %ld blocks sent\n", sink.requests, sink.blocks);
        // Release while the sink is still alive: the control lets go of it.
        const ULONG left = tavel_test::ReleaseLast(c);
        if (left != 0) {
            *why = "last Release returned " + std::to_string(left);
            ok = false;
        }
    }
    return ok;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring mode;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::wstring(argv[i]) == L"--mode") mode = argv[i + 1];
    if (mode != L"control" && mode != L"plain") {
        std::printf("usage: bench_cpu --mode control|plain [--seconds N]\n");
        ExitNow(2);
    }
    const long seconds = OptionLong(argc, argv, L"--seconds", 60);
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        std::printf("cpu time: CoInitializeEx failed\n");
        ExitNow(2);
    }
    const std::vector<BYTE> pcm = tavel_test::SeededNoisePcm16(11, static_cast<size_t>(seconds) * 44100);
    const DWORD limitMs = static_cast<DWORD>(seconds) * 2000 + 10000;

    const char* const label = mode == L"control" ? "control" : "plain DirectSound loop";
    const CpuTimesMs before = ProcessCpuMs();
    const LONGLONG t0 = QpcNow();
    std::string why;
    bool ok;
    if (mode == L"control") {
        ok = PlayThroughControl(pcm, limitMs, &why);
    } else {
        WAVEFORMATEX wfx{};
        wfx.wFormatTag = WAVE_FORMAT_PCM;
        wfx.nChannels = 2;
        wfx.nSamplesPerSec = 44100;
        wfx.wBitsPerSample = 16;
        wfx.nBlockAlign = 4;
        wfx.nAvgBytesPerSec = 44100 * 4;
        const tavel_test::PlainLoopResult r = tavel_test::PlayWithPlainDirectSound(pcm, wfx);
        ok = SUCCEEDED(r.hr);
        if (!ok) why = "plain loop failed at " + r.failedStep;
        std::fprintf(stderr, "  plain loop: %d under-runs\n", r.underruns);
    }
    const double wallMs = QpcToUs(QpcNow() - t0) / 1000.0;
    const CpuTimesMs after = ProcessCpuMs();
    ::CoUninitialize();
    if (!ok) {
        std::printf("cpu time %s: FAILED (%s)\n", label, why.c_str());
        ExitNow(1);
    }
    const double user = after.user - before.user, kernel = after.kernel - before.kernel;
    std::printf("cpu time %s, %ld s of audio: user %.0f ms + sys %.0f ms = %.0f ms in %.0f ms wall (%.2f%% of one core)\n",
                label, seconds, user, kernel, user + kernel, wallMs, 100.0 * (user + kernel) / wallMs);
    ExitNow(0);
}
