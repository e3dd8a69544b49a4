// The trace a user can send: off unless switched on (then its points cost
// one flag and evaluate nothing), on by the environment or the registry,
// to standard error where asked, and telling the decisions a support
// engineer needs: the ring's mode and why, whether the device is followed,
// each lap and under-run verdict, a refused format, a failing DirectSound
// call, a device gone. Each test is its own process, so each reads the
// switch afresh.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "com/trace.h"
#include "support/control_internals.h"
#include "support/playback_simulation.h"
#include "support/test_media.h"

using namespace tavel_test;

namespace {

struct Lines {
    std::mutex lock;
    std::vector<std::string> all;
    static void Sink(void* self, const char* line) {
        auto* l = static_cast<Lines*>(self);
        std::lock_guard<std::mutex> hold(l->lock);
        l->all.emplace_back(line);
    }
    bool Has(const std::string& part) {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& line : all)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    std::string Text() {
        std::lock_guard<std::mutex> hold(lock);
        std::string out;
        for (const auto& line : all) out += line + "\n";
        return out;
    }
};

int Evaluated(int& counter) { return ++counter; }

TEST(TraceSwitch, OffItEvaluatesNothing) {
    ::SetEnvironmentVariableW(L"TAVELSTROM_TRACE", L"off");
    int counter = 0;
    TAVEL_TRACE(tavel::TraceChannel::Ring, "%d", Evaluated(counter));
    EXPECT_FALSE(tavel::TraceOn());
    EXPECT_EQ(counter, 0);
}

// TAVELSTROM_TRACE=stderr: lines on the process's standard error too.
TEST(TraceSwitch, TheEnvironmentSendsItToStandardError) {
    ::SetEnvironmentVariableW(L"TAVELSTROM_TRACE", L"stderr");
    HANDLE read = nullptr, write = nullptr;
    ASSERT_TRUE(::CreatePipe(&read, &write, nullptr, 1 << 16));
    const HANDLE saved = ::GetStdHandle(STD_ERROR_HANDLE);
    ::SetStdHandle(STD_ERROR_HANDLE, write);
    int counter = 0;
    TAVEL_TRACE(tavel::TraceChannel::Device, "a line %d", Evaluated(counter));
    ::SetStdHandle(STD_ERROR_HANDLE, saved);
    ::CloseHandle(write);
    char buffer[1024] = {};
    DWORD got = 0;
    ::ReadFile(read, buffer, sizeof(buffer) - 1, &got, nullptr);
    ::CloseHandle(read);
    EXPECT_TRUE(tavel::TraceOn());
    EXPECT_EQ(counter, 1);
    const std::string text(buffer, got);
    EXPECT_NE(text.find("tavelstrom "), std::string::npos) << text;
    EXPECT_NE(text.find(" device: a line 1\n"), std::string::npos) << text;
}

// The value "Trace" under HKEY_CURRENT_USER\Software\tavelstrom (no
// environment variable): a DWORD 1 turns it on.
TEST(TraceSwitch, TheRegistrySwitchesItOn) {
    ::SetEnvironmentVariableW(L"TAVELSTROM_TRACE", nullptr);
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\tavelstrom", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &key, nullptr),
              ERROR_SUCCESS);
    const DWORD on = 1;
    ASSERT_EQ(::RegSetValueExW(key, L"Trace", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof(on)),
              ERROR_SUCCESS);
    const bool traceOn = tavel::TraceOn();
    ::RegDeleteValueW(key, L"Trace");
    ::RegCloseKey(key);
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\tavelstrom");
    EXPECT_TRUE(traceOn);
}

// A short ring on Wine's profile with a look later than the ring lasts, a
// long ring on the documented profile, a device that stops for good, a
// refused format and a failing Play: the trace says each.
TEST(Trace, TellsTheDecisions) {
    Lines lines;
    tavel::SetTraceSinkForTests(&Lines::Sink, &lines);
    {
        PlaybackSimulation sim;
        sim.Run(kWineAsMeasured, kVeryLate, 20, 30000);
    }
    EXPECT_TRUE(lines.Has("ring: ring of 20 ms (3528 bytes, interval 352, 4-byte frames): short ring; the device's mixer runs"))
        << lines.Text();
    EXPECT_TRUE(lines.Has("the device's cursor steps with the ring's: followed from now on"));
    EXPECT_TRUE(lines.Has("lap(s) unseen: cursor"));
    EXPECT_TRUE(lines.Has("under-run: a look"));
    {
        PlaybackSimulation sim;
        sim.onPass = [](FakeDirectSound&, DeviceModel& model, uint64_t sinceStartUs) {
            if (sinceStartUs > 300000) model.StopForGood();
        };
        sim.Run(kWindows10ms, kFed, 1000, 100000);
    }
    EXPECT_TRUE(lines.Has("ring of 1000 ms (176400 bytes, interval 17640, 4-byte frames): plain"));
    EXPECT_TRUE(lines.Has("plain; the device's mixer is not asked whether it runs"));
    EXPECT_TRUE(lines.Has("the device is gone"));
    EXPECT_TRUE(lines.Has("device: the device stopped playing: the run ends"));
    {
        PlaybackSimulation sim;
        sim.c->put_DSBufferSize(1000);
        ControlInternals::OutputFormatObject(sim.c)->SetWaveFormat(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 12).bytes);
        EXPECT_NE(sim.c->StartPlay(), S_OK);
        ControlInternals::OutputFormatObject(sim.c)->SetWaveFormat(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16).bytes);
        sim.ds.Fail(DsStep::Play, DSERR_NODRIVER);
        ASSERT_EQ(sim.c->StartPlay(), S_OK);
        TestBlock* b = MakeBlock(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), 8000);
        EXPECT_NE(sim.c->SendData(static_cast<IDataBlock*>(b)), S_OK);
        b->Release();
    }
    EXPECT_TRUE(lines.Has("format: StartPlay refuses the format 44100 Hz, 2 channels, 12 bits"));
    EXPECT_TRUE(lines.Has("ring: Play failed: 0x88780078"));
    tavel::SetTraceSinkForTests(nullptr, nullptr);
}

}  // namespace
