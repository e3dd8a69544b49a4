// Event latency: the time from queueing an event code to the sink's Invoke on
// the control's dispatcher thread. One event at a time: the producer waits for
// each to arrive before it queues the next, so what is measured is the hand-off
// (queue, signal, wake-up, drain, firing), not time spent waiting in the queue.
//
//   bench_event_latency [--events N] [--warmup N]
//
// Two producers are measured: PushEventCode called directly (OnTimer), and
// DSRequest on a control that was never started and holds no data, which
// queues OnRequest under the object lock as the request timer would.
#include <windows.h>
#include <ocidl.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "bench/events/bench_util.h"
#include "com/event_sink.h"
#include "com/handle.h"
#include "events/event_codes.h"
#include "support/control_fixture.h"
#include "support/fake_dsound.h"
#include "support/recording_sink.h"

using namespace tavel_bench;

namespace {

// Stamps the clock on arrival and wakes the producer. Nothing else, so the
// sink adds as little as possible to what is measured.
class StampingSink final : public tavel::StackEventSink<_IRIRevuvu2Events, &DIID__IRIRevuvu2Events> {
public:
    StampingSink() : m_arrived(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    STDMETHOD(Invoke)(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) noexcept override {
        const LONGLONG now = QpcNow();
        if (id == m_expected.load()) {
            m_stamp.store(now);
            m_thread.store(::GetCurrentThreadId());
            ::SetEvent(m_arrived.get());
        }
        return S_OK;
    }

    void Expect(DISPID id) { m_expected = id; }
    HANDLE Arrived() const { return m_arrived.get(); }
    LONGLONG Stamp() const { return m_stamp.load(); }
    DWORD Thread() const { return m_thread.load(); }

private:
    tavel::UniqueHandle m_arrived;
    std::atomic<DISPID> m_expected{0};
    std::atomic<LONGLONG> m_stamp{0};
    std::atomic<DWORD> m_thread{0};
};

struct Series {
    std::vector<double> us;
    int lost = 0;           // never arrived within 2 s
    int wrongThread = 0;    // arrived on a thread other than the dispatcher
};

template <class Produce>
Series Measure(tavel::CComObject<CRIRevuvu2>* c, StampingSink& sink, DISPID id, long warmup, long events,
               Produce produce) {
    Series s;
    sink.Expect(id);
    s.us.reserve(static_cast<size_t>(events));
    for (long i = 0; i < warmup + events; ++i) {
        const LONGLONG t0 = QpcNow();
        produce();
        if (::WaitForSingleObject(sink.Arrived(), 2000) != WAIT_OBJECT_0) {
            ++s.lost;
            if (s.lost > 3) break;
            continue;
        }
        if (sink.Thread() != c->Workers().Dispatcher().ThreadId()) ++s.wrongThread;
        if (i >= warmup) s.us.push_back(QpcToUs(sink.Stamp() - t0));
    }
    return s;
}

bool Report(const char* what, const Series& s, long wanted) {
    if (s.lost || s.wrongThread || static_cast<long>(s.us.size()) != wanted) {
        std::printf("event latency %s: FAILED (%zu measured of %ld, %d lost, %d on a wrong thread)\n", what,
                    s.us.size(), wanted, s.lost, s.wrongThread);
        return false;
    }
    std::printf("event latency %s: median %.1f us, p99 %.1f us, max %.1f us (n=%zu)\n", what, Quantile(s.us, 0.5),
                Quantile(s.us, 0.99), Max(s.us), s.us.size());
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const long events = OptionLong(argc, argv, L"--events", 10000);
    const long warmup = OptionLong(argc, argv, L"--warmup", 200);
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        std::printf("event latency: CoInitializeEx failed\n");
        ExitNow(2);
    }
    int rc = 0;
    {
        // No device is opened: the control stays stopped, so no request
        // timer or notification queues anything of its own.
        tavel_test::FakeDirectSound ds;
        tavel::CComObject<CRIRevuvu2>* c = nullptr;
        if (FAILED(tavel_test::CreateControl(&c))) {
            std::printf("event latency: cannot create the control\n");
            ExitNow(2);
        }
        StampingSink sink;
        if (!tavel_test::Connect(c->Self(), &sink)) {
            std::printf("event latency: cannot connect the sink\n");
            ExitNow(2);
        }
        // Only this thread queues codes, so the object lock, which serialises
        // producers, is not needed around the push.
        const Series push = Measure(c, sink, tavel::kEventTimer, warmup, events,
                                    [&] { c->Workers().EventCodes().PushEventCode(tavel::kEventTimer); });
        if (!Report("PushEventCode->Invoke (OnTimer)", push, events)) rc = 1;
        const Series request = Measure(c, sink, tavel::kEventRequest, warmup, events, [&] { c->DSRequest(); });
        if (!Report("DSRequest->Invoke (OnRequest, stopped control)", request, events)) rc = 1;
        const ULONG left = tavel_test::ReleaseLast(c);
        if (left != 0) {
            std::printf("event latency: last Release returned %lu\n", left);
            rc = 1;
        }
    }
    ::CoUninitialize();
    ExitNow(rc);
}
