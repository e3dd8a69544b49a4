// A control made for fuzzing: created on the test's thread with its worker
// threads running, the white-box hooks the engine uses (object lock, state
// invariants, a device that plays on), and the release and resource checks
// every fuzz test ends with.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "control/player.h"
#include "fuzz/api_fuzz.h"
#include "support/process_counters.h"
#include "support/fake_dsound.h"

namespace fuzz {

inline constexpr DWORD kCallBoundMs = 10000;
// How long after its engine has ended (and, if it was released with its sinks
// connected, after the control has gone) a sink may still be alive.
inline constexpr DWORD kSinksFreedMs = 5000;

// Polls ready() every millisecond for up to boundMs; returns its last answer.
bool Within(DWORD boundMs, const std::function<bool()>& ready);

// Invariants of the player state (object lock held).
void CheckPlayerState(CRIRevuvu2* c, tavel_test::FakeDirectSound* ds, std::vector<std::string>& problems);

// The hooks for a control: its lock and state; with a fake device also the
// device playing on (cursors moved, the notification signalled) and now and
// then one DirectSound step failing. injected counts those failures.
Hooks ControlHooks(tavel::CComObject<CRIRevuvu2>* c, tavel_test::FakeDirectSound* ds, std::atomic<long>* injected);

// Releases the control (its last reference, within the watchdog's bound)
// and returns the seconds it took. While sinks still act, one of them may be
// inside a call that holds its own reference for the call's length; the
// host's Release then reports that one, and the control is destroyed only as
// that call leaves; the caller checks that it goes.
enum class SinkCalls { Ended, MayBeInside };
double ReleaseWithin(tavel::CComObject<CRIRevuvu2>*& control, CallSlot& slot, SinkCalls sinks = SinkCalls::Ended);

class FuzzTest : public ::testing::Test {
protected:
    // Warms the platform (one control made, played and released) and takes
    // the process's counts.
    void SetUp() override;
    void TearDown() override;

    // Creates the control and the engine; adapt, if given, may change the
    // control's hooks before the engine takes them.
    void Make(const Options& options, const std::function<void(Hooks&)>& adapt = {});
    // Runs, then checks that nothing failed.
    void RunAndCheck();
    // Quiesces the sinks and releases the control, which must report 0, in
    // bounded time; returns the seconds it took.
    double ReleaseControl();
    // Threads back to where they were, no DirectSound object alive, handles
    // not grown beyond a few.
    void ExpectNothingLeft();
    // Once the last engine made has ended: every one of its sinks freed
    // within kSinksFreedMs, so the control gave back every reference it took
    // to one. A sink the control keeps is reported as a leak.
    void ExpectSinksFreed();

    // After a fuzz run (sinks quiesced): a device that works, CD format, a
    // one-second ring, ticks every intervalMs and requests on; then plays.
    void PlayPlainly(LONG intervalMs);

    virtual bool UseFakeDevice() const { return true; }

    std::unique_ptr<tavel_test::FakeDirectSound> ds;
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    std::unique_ptr<ApiFuzzer> fuzzer;
    std::shared_ptr<const SinkCensus> census;  // of the last engine made
    std::atomic<long> injected{0};
    tavel_test::ProcessCounts before;
    std::vector<DWORD> threadsBefore;
    Options options;
    CallSlot slot{"test thread"};
};

}  // namespace fuzz
