// Driven by sound_server_restart.sh: a control plays on Wine's real
// DirectSound while the script kills the sound server and starts it again.
// Whatever the platform does meanwhile, every call of the host returns, with
// S_OK or one of the control's own errors; within a second of the kill the
// control ends the run and says so with OnStopPlay; a run started after the
// restart plays every frame sent (the script records it and judges it), and
// the release is bounded.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "control/errors.h"
#include "support/control_fixture.h"
#include "support/noise_stimulus.h"
#include "support/recording_sink.h"
#include "support/test_media.h"

using namespace tavel_test;

namespace {

constexpr DWORD kCallLimitMs = 3000;

// Ends the process with a message when one call of the host does not
// return in time: a hang in the control must fail the test, not stall it.
class Watchdog {
public:
    Watchdog() : m_armed(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
        m_thread = ::CreateThread(nullptr, 0, &Watchdog::Run, this, 0, nullptr);
    }
    ~Watchdog() {
        m_stop = true;
        ::SetEvent(m_armed);
        ::WaitForSingleObject(m_thread, INFINITE);
        ::CloseHandle(m_thread);
        ::CloseHandle(m_armed);
    }
    void Arm(const char* what) {
        m_what = what;
        m_since = ::GetTickCount();
        m_active = true;
    }
    void Disarm() { m_active = false; }

private:
    static DWORD WINAPI Run(void* self) {
        auto* w = static_cast<Watchdog*>(self);
        while (!w->m_stop) {
            ::WaitForSingleObject(w->m_armed, 100);
            if (w->m_active && ::GetTickCount() - w->m_since > kCallLimitMs) {
                std::printf("HANG: %s did not return within %lu ms\n", w->m_what.load(), kCallLimitMs);
                std::fflush(stdout);
                ::TerminateProcess(::GetCurrentProcess(), 3);
            }
        }
        return 0;
    }
    HANDLE m_armed;
    HANDLE m_thread;
    std::atomic<bool> m_stop{false}, m_active{false};
    std::atomic<const char*> m_what{""};
    std::atomic<DWORD> m_since{0};
};

bool FileExists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void Touch(const std::wstring& path) {
    HANDLE f = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE) ::CloseHandle(f);
}

bool IsControlResult(HRESULT hr) {
    return hr == S_OK || hr == tavel::kHrUnexpected || hr == tavel::kHrBusy || hr == tavel::kHrMemory ||
           hr == tavel::kHrOutputDriver;
}

// A host loop: keeps about 300 ms queued, reads the position, and records
// what the control answered.
struct Host {
    IRIRevuvu2* c;
    Watchdog& dog;
    std::vector<BYTE> pcm = SeededNoisePcm16(21, 4410);  // 100 ms blocks
    std::set<HRESULT> sendResults, startResults;
    LONGLONG position = 0;
    bool started = false;

    HRESULT Send() {
        TestBlock* b = MakeBlockFrom(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), pcm, 0, pcm.size());
        dog.Arm("SendData");
        const HRESULT hr = c->SendData(static_cast<IDataBlock*>(b));
        dog.Disarm();
        b->Release();
        sendResults.insert(hr);
        EXPECT_TRUE(IsControlResult(hr)) << std::hex << hr;
        return hr;
    }
    HRESULT Start() {
        dog.Arm("StartPlay");
        const HRESULT hr = c->StartPlay();
        dog.Disarm();
        startResults.insert(hr);
        EXPECT_TRUE(IsControlResult(hr)) << std::hex << hr;
        return hr;
    }
    void Turn() {
        double queuedMs = 0;
        VARIANT_BOOL on = 0;
        dog.Arm("get_BufferDuration");
        EXPECT_EQ(c->get_BufferDuration(&queuedMs), S_OK);
        dog.Arm("IsStarted");
        EXPECT_EQ(c->IsStarted(&on), S_OK);
        dog.Arm("get_CurrentSample");
        EXPECT_EQ(c->get_CurrentSample(&position), S_OK);
        dog.Disarm();
        started = on == VARIANT_TRUE;
        if (started && queuedMs < 300) Send();
        ::Sleep(20);
    }
    // Turns until the file appears (or the time is up); false on time-out.
    bool RunUntil(const std::wstring& file, DWORD limitMs) {
        const DWORD start = ::GetTickCount();
        while (!FileExists(file)) {
            if (::GetTickCount() - start > limitMs) return false;
            Turn();
        }
        return true;
    }
    void RunFor(DWORD ms) {
        const DWORD start = ::GetTickCount();
        while (::GetTickCount() - start < ms) Turn();
    }
};

std::string Results(const std::set<HRESULT>& results) {
    std::string text;
    char one[16];
    for (HRESULT hr : results) {
        std::snprintf(one, sizeof(one), "%s0x%08lX", text.empty() ? "" : " ", static_cast<unsigned long>(hr));
        text += one;
    }
    return text.empty() ? "none" : text;
}

TEST(SoundServer, KilledAndRestartedWhilePlaying) {
    const std::wstring dir = EnvironmentString(L"TAVEL_SERVER_RESTART_DIR");
    if (dir.empty()) GTEST_SKIP() << "run through sound_server_restart.sh";
    Watchdog dog;
    EventLog log;
    RecordingSink sink(1, log);
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    ASSERT_NE(Connect(c->Self(), &sink), 0u);
    c->put_DSBufferSize(500);
    c->put_RequestInterval(20);
    Host host{c->Self(), dog};
    ASSERT_EQ(host.Start(), S_OK);
    ASSERT_EQ(host.Send(), S_OK);
    host.RunFor(400);
    ASSERT_GT(host.position, 0) << "not playing before the server was killed";
    Touch(dir + L"\\playing");

    ASSERT_TRUE(host.RunUntil(dir + L"\\killed", 30000));
    const LONGLONG atKill = host.position;
    const DWORD killedAt = ::GetTickCount();
    log.Take();
    host.sendResults.clear();
    // Wine's DirectSound goes on answering S_OK with its cursors still: the
    // control learns the device is gone from them, and ends the run.
    while (host.started && ::GetTickCount() - killedAt < 3000) host.Turn();
    const DWORD endedMs = ::GetTickCount() - killedAt;
    bool stopPlay = false;
    for (int i = 0; i < 50 && !stopPlay; ++i) {
        for (const ReceivedEvent& e : log.Take()) stopPlay |= e.dispid == DISPID_ONSTOPPLAY;
        if (!stopPlay) ::Sleep(10);
    }
    std::printf("the run ended %lu ms after the kill, OnStopPlay %s\n", endedMs, stopPlay ? "came" : "did not come");
    EXPECT_FALSE(host.started) << "the run went on with the device gone";
    EXPECT_LE(endedMs, 1200u);
    EXPECT_TRUE(stopPlay);
    ASSERT_TRUE(host.RunUntil(dir + L"\\restarted", 30000));
    const LONGLONG atRestart = host.position;
    std::printf("server down: position %lld -> %lld frames, started %d, SendData gave %s, %zu events\n", atKill,
                atRestart, host.started, Results(host.sendResults).c_str(), log.Take().size());
    host.sendResults.clear();
    host.RunFor(1500);
    std::printf("server back, same run: position %lld -> %lld frames, started %d, SendData gave %s, %zu events\n",
                atRestart, host.position, host.started, Results(host.sendResults).c_str(), log.Take().size());

    // A new run after the restart.
    dog.Arm("StopPlay");
    EXPECT_EQ(c->StopPlay(), S_OK);
    dog.Disarm();
    host.sendResults.clear();
    const HRESULT restarted = host.Start();
    LONGLONG newRun = -1;
    if (restarted == S_OK) {
        host.Send();
        host.RunFor(800);
        newRun = host.position;
    }
    std::printf("new run after the restart: StartPlay 0x%08lX, SendData gave %s, position after 800 ms %lld\n",
                static_cast<unsigned long>(restarted), Results(host.sendResults).c_str(), newRun);
    // A run opened after the server is back reaches the new server.
    EXPECT_EQ(restarted, S_OK);
    EXPECT_GT(newRun, 0);

    // And plays every frame it is sent: a stimulus, recorded by the script.
    dog.Arm("StopPlay");
    EXPECT_EQ(c->StopPlay(), S_OK);
    dog.Disarm();
    const std::vector<BYTE> stimulus = SeededNoisePcm16(20270, 88200);  // 2 s
    const std::wstring stimulusPath = dir + L"\\stimulus.raw";
    ASSERT_TRUE(WriteBinaryFile(stimulusPath, stimulus));
    Touch(dir + L"\\stimulus");
    ASSERT_TRUE(host.RunUntil(dir + L"\\recording", 30000)) << "the script did not start recording";
    ASSERT_EQ(host.Start(), S_OK);
    size_t sent = 0;
    auto sendPart = [&](size_t bytes) {
        bytes = std::min(bytes, stimulus.size() - sent);
        TestBlock* b = MakeBlockFrom(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), stimulus, sent, bytes);
        dog.Arm("SendData");
        EXPECT_EQ(c->SendData(static_cast<IDataBlock*>(b)), S_OK);
        dog.Disarm();
        b->Release();
        sent += bytes;
    };
    sendPart(22050 * 4);  // half a second first: a clean start
    const DWORD playStart = ::GetTickCount();
    for (;;) {
        double queuedMs = 0;
        LONGLONG played = 0, sentFrames = 0;
        c->get_BufferDuration(&queuedMs);
        c->get_CurrentSample(&played);
        c->get_SamplesSend(&sentFrames);
        if (sent < stimulus.size() && queuedMs < 300) sendPart(4410 * 4);
        if (sent == stimulus.size() && played >= sentFrames) break;
        ASSERT_LT(::GetTickCount() - playStart, 10000u) << "the stimulus never played out";
        ::Sleep(10);
    }
    ::Sleep(300);  // what the sound server still holds
    EXPECT_EQ(c->StopPlay(), S_OK);
    Touch(dir + L"\\played");

    const DWORD t0 = ::GetTickCount();
    dog.Arm("the last Release");
    EXPECT_EQ(ReleaseLast(c), 0u);
    dog.Disarm();
    const DWORD releaseMs = ::GetTickCount() - t0;
    std::printf("release took %lu ms\n", releaseMs);
    EXPECT_LT(releaseMs, 2000u);
    EXPECT_EQ(sink.Refs(), 1);
}

}  // namespace
