// Random sequences of every IRIRevuvu2 member with random and extreme
// arguments, from one or several threads on one control, with event sinks
// that call back, unadvise themselves, restart playback or hold and drop a
// counted reference. Every result is checked against the codes the member may
// give and the state it reports against what must always hold. Seeded: each
// thread's sequence follows from the seed and the thread's index.
#pragma once
#include <windows.h>
#include <ocidl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_random.h"
#include "fuzz/watchdog.h"
#include "media/media_interfaces.h"
#include "tavelstrom.h"

namespace fuzz {

using tavel_test::Rng;
using tavel_test::SubSeed;

struct Options {
    uint64_t seed = 1;
    std::string label;  // names the engine's threads in reports
    long calls = 10000;  // host calls in all, shared out among the threads
    int threads = 1;
    // Output formats only from the range DirectSound plays safely (real device).
    bool safeFormatsOnly = true;
    // Output formats and ring sizes far outside what any device plays: bits
    // up to 2^31, tens of MHz, thousands of channels, rings of days.
    bool wildFormats = false;
    // RequestInterval values that make the timer pause for a long time
    // (-1, INT_MIN, INT_MAX, above 5000) may reach StartPlay.
    bool longTimerPauses = false;
    // Data blocks whose own methods call StopPlay or StartPlay.
    bool blocksThatCallBack = false;
    // What the sinks may do when an event arrives.
    bool sinksCallBack = true;
    bool sinksUnadvise = true;
    bool sinksRestart = true;
    bool sinksDropReference = true;
    // Percent of events on which the restarting sink restarts playback.
    int restartPercent = 10;
    // The largest block sent in a format that must be converted.
    long maxConvertedBlockBytes = 4096;
    long maxDirectBlockBytes = 65536;
    // When set, every call that may open or close a DirectSound device
    // (StartPlay, StopPlay, SendData) holds this process-wide lock, the way a
    // host would keep several controls from doing so on several threads at
    // once.
    std::recursive_mutex* deviceGate = nullptr;
    // How often a library block is drawn from all formats rather than from
    // those the default play format takes as they are.
    int convertedPercent = 10;
};

// Holds an Options::deviceGate, if there is one.
// A sink only tries (ok() says whether it may go on): a handler that
// blocked here would hold up its control's release, which after 5000 ms
// ends the dispatcher by force, in the middle of the lock's own code.
class DeviceGate {
public:
    explicit DeviceGate(std::recursive_mutex* gate, bool tryOnly = false, DWORD tryForMs = 0) : m_gate(gate) {
        if (!m_gate) return;
        if (!tryOnly) {
            m_gate->lock();
            return;
        }
        for (DWORD waited = 0; !m_gate->try_lock(); ++waited) {
            if (waited >= tryForMs) {
                m_gate = nullptr;
                m_ok = false;
                return;
            }
            ::Sleep(1);
        }
    }
    ~DeviceGate() {
        if (m_gate) m_gate->unlock();
    }
    bool ok() const { return m_ok; }
    DeviceGate(const DeviceGate&) = delete;
    DeviceGate& operator=(const DeviceGate&) = delete;

private:
    std::recursive_mutex* m_gate;
    bool m_ok = true;
};

// Reads Options fields that a run may take from the environment:
// TAVEL_FUZZ_SEED (decimal or 0x hex) and TAVEL_FUZZ_CALLS.
Options WithEnvironment(Options o);
std::string Describe(const Options& o);

// What the engine may use besides the interface: all optional.
struct Hooks {
    // Holds the control's object lock (re-entrant) so a put and its get, or
    // a start and the state it leaves, are seen together.
    std::function<void()> lock, unlock;
    // White-box checks of the player state, called with the lock held; each
    // returned string is a violated invariant.
    std::function<void(std::vector<std::string>&)> checkState;
    // Moves the (fake) device's cursors and signals the notification event.
    std::function<void(Rng&)> platformTick;
};

struct Counts {
    std::atomic<long long> calls{0};
    std::atomic<long long> sinkCalls{0};
    std::atomic<long long> events{0};
    std::atomic<long long> failures{0};
    std::atomic<long long> startOk{0}, startFailed{0}, sendOk{0}, sendFailed{0};
    // StartPlay refusals with the code of a device that could not be opened
    // (or a format that cannot be played), not those for a control already playing.
    std::atomic<long long> startUnexpected{0};
    std::atomic<long long> restarts{0}, unadvises{0}, referenceDrops{0};
};

// How many of one engine's sinks are still alive. Kept apart from the
// engine: a control may call or release a sink after the engine has ended
// (a firing that took it before its Unadvise, or a release that lets go of
// its connections only as the control is destroyed), so a test reads the
// census then to see the control give back every reference it took.
struct SinkCensus {
    std::atomic<long> live{0};
};

class FuzzSink;

class ApiFuzzer {
public:
    // control: one reference is added for the sink that holds one; the caller
    // keeps its own. Must be made on the control's own thread, before Run.
    ApiFuzzer(IRIRevuvu2* control, const Options& options, Hooks hooks = {});
    // Stops the sinks from acting, disconnects them and lets go of them, at
    // once: a sink still called or held by the control keeps what it uses
    // alive and frees itself with its last reference.
    ~ApiFuzzer();
    ApiFuzzer(const ApiFuzzer&) = delete;
    ApiFuzzer& operator=(const ApiFuzzer&) = delete;

    // Makes the calls: on the calling thread when threads is 1, else on that
    // many new threads (each its own apartment). Returns when all are done.
    void Run();
    // Stops every sink from acting, lets a handler under way finish (it may
    // hold a reference of the control's own), unadvises them all and gives
    // back the sink-held reference if it is still held. After this only the
    // caller's reference is left and no sink calls in.
    void Quiesce();
    // The host released the control with the sinks still connected (and no
    // sink holding a reference): forget the connections, touch nothing more.
    void ControlReleased();
    // True once no sink is inside a call (after Quiesce: none will start one).
    bool SinksIdle() const;
    // While quiet, sinks only count the events that reach them.
    void SetQuiet(bool quiet);

    const Counts& counts() const;
    Counts& counts();
    std::vector<std::string> Failures() const;
    std::string Summary() const;
    IRIRevuvu2* control() const;
    const Options& options() const;
    // Outlives the engine (see SinkCensus).
    std::shared_ptr<const SinkCensus> Census() const;

private:
    friend class FuzzSink;
    // Everything the calls use, the host's and the sinks' alike: shared by
    // the engine and every sink, so it lasts as long as any sink can be called.
    class Core;
    struct Pool;
    void Disconnect();
    void ThreadCalls(int index, long calls);
    static DWORD WINAPI ThreadProc(void* arg);

    std::shared_ptr<Core> m_core;
    std::atomic<long> m_runs{0};
};

// True for the codes the media object library gives (FACILITY_ITF, 0x0A01..).
bool IsMediaLibraryCode(HRESULT hr);
// Calls and time per member so far (for tuning the mix).
std::string ProfileText();
std::string HrText(HRESULT hr);

}  // namespace fuzz
