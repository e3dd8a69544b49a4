// tavelplay: plays WAV files (or a built-in demo signal) through the
// tavelstrom control. It is an ordinary host: it creates the control and a
// file reader, connects an event sink, answers OnRequest with SendData, and
// ends a file when everything it sent has been played.
#include <windows.h>
#include <mmreg.h>
#include <objbase.h>
#include <ocidl.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "com/comptr.h"
#include "com/event_sink.h"
#include "com/handle.h"
#include "control/errors.h"
#include "media/media_interfaces.h"
#include "player/console.h"
#include "player/options.h"
#include "player/source.h"
#include "tavelstrom.h"

using player::Options;
using player::Print;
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
// Feeds the control from the source: from OnRequest on the control's
// dispatcher thread, and from the player's own loop, so playback never
// depends on the request tick alone.
class Feeder final : public tavel::StackEventSink<_IRIRevuvu2Events, &DIID__IRIRevuvu2Events> {
public:
    Feeder(IRIRevuvu2* control, Source* source, double firstBlockMs, double targetQueuedMs)
        : m_control(control), m_source(source), m_firstBlockMs(firstBlockMs), m_targetQueuedMs(targetQueuedMs) {
        m_done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    }

    STDMETHOD(Invoke)(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) noexcept override {
        switch (id) {
            case DISPID_ONREQUEST:
                Feed();
                break;
            case DISPID_ONSTOPPLAY:  // everything sent has played
                if (m_endOfSource) ::SetEvent(m_done.get());
                break;
            default: break;
        }
        return S_OK;
    }

    // Sends blocks until the target is queued or the source ends. A source
    // that ends before anything was sent has nothing to play: done at once.
    void Feed() noexcept {
        tavel::ScopedLock lock(m_lock);
        if (m_paused || m_endOfSource || m_failed != S_OK) return;
        for (int guard = 0; guard < 64; ++guard) {
            double queuedMs = 0;
            m_control->get_BufferDuration(&queuedMs);
            if (m_sentBlocks > 0 && queuedMs >= m_targetQueuedMs) return;
            ComPtr<IUnknown> block;
            HRESULT hr = m_source->Next(block, m_sentBlocks == 0 ? m_firstBlockMs : kBlockMs);
            if (FAILED(hr)) {
                m_failed = hr;
                m_failedInSource = true;
                m_failureText = ErrorText(hr);  // the error object belongs to this thread
                ::SetEvent(m_done.get());
                return;
            }
            if (!block) {
                m_endOfSource = true;
                LONGLONG sent = 0;
                m_control->get_SamplesSend(&sent);
                if (sent == 0) {
                    m_nothingToPlay = true;
                    ::SetEvent(m_done.get());
                }
                return;
            }
            hr = m_control->SendData(block.Get());
            if (FAILED(hr)) {
                m_failed = hr;
                m_failureText = ErrorText(hr);
                ::SetEvent(m_done.get());
                return;
            }
            ++m_sentBlocks;
        }
    }

    // Everything sent has played, by the control's own count; the check the
    // player makes itself beside waiting for OnStopPlay.
    bool PlayedOut() noexcept {
        {
            tavel::ScopedLock lock(m_lock);
            if (!m_endOfSource) return false;
        }
        LONGLONG sent = 0, played = 0;
        m_control->get_SamplesSend(&sent);
        m_control->get_CurrentSample(&played);
        return played >= sent;
    }

    // Stops feeding (the control is about to stop) or starts a new run from
    // wherever the source now is.
    void Pause() noexcept {
        tavel::ScopedLock lock(m_lock);
        m_paused = true;
    }
    void Restart() noexcept {
        tavel::ScopedLock lock(m_lock);
        m_paused = false;
        m_sentBlocks = 0;
        m_endOfSource = false;
        m_nothingToPlay = false;
        ::ResetEvent(m_done.get());
    }

    HANDLE Done() const noexcept { return m_done.get(); }
    HRESULT Failure() const noexcept { return m_failed; }
    bool FailedInSource() const noexcept { return m_failedInSource; }
    bool NothingToPlay() const noexcept { return m_nothingToPlay; }
    const std::wstring& FailureText() const noexcept { return m_failureText; }

private:
    static constexpr double kBlockMs = 100.0;
    IRIRevuvu2* m_control;
    Source* m_source;
    double m_firstBlockMs;
    double m_targetQueuedMs;
    tavel::CriticalSection m_lock;
    long m_sentBlocks = 0;
    bool m_paused = false;
    std::atomic<bool> m_endOfSource{false};
    std::atomic<bool> m_nothingToPlay{false};
    HRESULT m_failed = S_OK;
    bool m_failedInSource = false;
    std::wstring m_failureText;
    tavel::UniqueHandle m_done;
};


tavel::UniqueHandle g_interrupt;
constexpr DWORD kTailMs = 300;
constexpr DWORD kLoopMs = 20;
constexpr DWORD kProgressMs = 200;

BOOL WINAPI OnConsoleCtrl(DWORD) {
    ::SetEvent(g_interrupt.get());
    return TRUE;
}

// h:mm:ss
std::wstring Clock(double ms) {
    const long total = ms > 0 ? static_cast<long>(ms / 1000.0) : 0;
    wchar_t buf[32];
    std::swprintf(buf, 32, L"%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    return buf;
}

std::vector<std::wstring> DeviceNames(IRIRevuvu2* control) {
    LONG count = 0;
    control->get_DevicesCount(&count);
    std::vector<std::wstring> names;
    for (LONG i = 0; i < count; ++i) {
        tavel::UniqueBstr name;
        control->get_DeviceName(i, name.Put());
        names.emplace_back(name.Get() ? name.Get() : L"");
    }
    return names;
}

// Index 0 is the system's primary driver, which plays to the default device;
// -1 (no --device) opens the same.
int ListDevices(IRIRevuvu2* control) {
    const std::vector<std::wstring> names = DeviceNames(control);
    if (names.empty()) {
        Print(stderr, L"tavelplay: no output devices\n");
        return kExitDevice;
    }
    for (size_t i = 0; i < names.size(); ++i)
        Print(stdout, L"%u: %ls%ls\n", static_cast<unsigned>(i), names[i].c_str(), i == 0 ? L" (default)" : L"");
    return kExitOk;
}

bool SameText(const std::wstring& a, const std::wstring& b, size_t n) {
    if (a.size() < n || b.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

// The device the user named: an index from the list (or -1 for the default),
// a whole name, or the beginning of exactly one name, in any case.
bool ResolveDevice(IRIRevuvu2* control, const std::wstring& typed, LONG* index) {
    *index = -1;
    if (typed.empty()) return true;
    const std::vector<std::wstring> names = DeviceNames(control);
    const LONG count = static_cast<LONG>(names.size());
    wchar_t* end = nullptr;
    const long n = std::wcstol(typed.c_str(), &end, 10);
    if (*end == 0) {
        if (n == -1 || (n >= 0 && n < count)) {
            *index = static_cast<LONG>(n);
            return true;
        }
        if (count == 0)
            Print(stderr, L"tavelplay: --device %ls: there are no output devices\n", typed.c_str());
        else
            Print(stderr, L"tavelplay: --device %ls: no such device; the devices are 0 to %ld (see --list-devices)\n",
                  typed.c_str(), static_cast<long>(count - 1));
        return false;
    }
    std::vector<LONG> matches;
    for (LONG i = 0; i < count; ++i) {
        if (names[i].size() == typed.size() && SameText(names[i], typed, typed.size())) {
            *index = i;
            return true;
        }
        if (SameText(names[i], typed, typed.size())) matches.push_back(i);
    }
    if (matches.size() == 1) {
        *index = matches[0];
        return true;
    }
    if (matches.empty()) {
        Print(stderr, L"tavelplay: --device %ls: no device has that name (see --list-devices)\n", typed.c_str());
    } else {
        std::wstring list;
        for (LONG i : matches) list += (list.empty() ? L"\"" : L", \"") + names[i] + L"\"";
        Print(stderr, L"tavelplay: --device %ls: names more than one device: %ls\n", typed.c_str(), list.c_str());
    }
    return false;
}

// Standard input, copied into a temporary file the reader can open.
class StdinCopy {
public:
    ~StdinCopy() {
        if (!m_path.empty()) ::DeleteFileW(m_path.c_str());
    }
    HRESULT Make() {
        wchar_t dir[MAX_PATH], path[MAX_PATH];
        if (!::GetTempPathW(MAX_PATH, dir) || !::GetTempFileNameW(dir, L"tvp", 0, path))
            return HRESULT_FROM_WIN32(::GetLastError());
        m_path = path;
        tavel::UniqueFileHandle file(::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                                   FILE_ATTRIBUTE_TEMPORARY, nullptr));
        if (!file) return HRESULT_FROM_WIN32(::GetLastError());
        _setmode(_fileno(stdin), _O_BINARY);
        std::vector<char> buf(1 << 16);
        size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), stdin)) > 0) {
            DWORD written = 0;
            if (!::WriteFile(file.get(), buf.data(), static_cast<DWORD>(n), &written, nullptr) || written != n)
                return HRESULT_FROM_WIN32(::GetLastError());
        }
        return S_OK;
    }
    const std::wstring& Path() const { return m_path; }

private:
    std::wstring m_path;
};

struct Track {
    Source* source;
    std::wstring name;  // as the user typed it
};

// Keys pressed on the console, when standard input is one: read without
// waiting, the console's own line editing and echo off while playing.
class Keys {
public:
    enum Key { kNone, kPause, kBack, kForward, kQuit, kMute, kLouder, kSofter, kNext };

    Keys() {
        m_input = ::GetStdHandle(STD_INPUT_HANDLE);
        if (m_input && m_input != INVALID_HANDLE_VALUE && ::GetConsoleMode(m_input, &m_savedMode)) {
            m_active = ::SetConsoleMode(m_input, 0) != FALSE;
            if (m_active) ::FlushConsoleInputBuffer(m_input);

        }
    }
    ~Keys() {
        if (m_active) ::SetConsoleMode(m_input, m_savedMode);
    }
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;

    Key Poll() {
        if (!m_active) return kNone;
        for (;;) {
            // Waiting on the handle is what has Wine's console take in what
            // the terminal typed; the count alone stays 0.
            DWORD pending = 0;
            if (::WaitForSingleObject(m_input, 0) != WAIT_OBJECT_0) return kNone;
            if (!::GetNumberOfConsoleInputEvents(m_input, &pending) || pending == 0) return kNone;
            INPUT_RECORD record{};
            DWORD read = 0;
            if (!::ReadConsoleInputW(m_input, &record, 1, &read) || read == 0) return kNone;
            if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
            // The keys of other players: p pauses as space does, m mutes,
            // up and down change the volume, n goes on to the next file.
            const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
            const wchar_t c = static_cast<wchar_t>(std::towlower(key.uChar.UnicodeChar));
            if (key.wVirtualKeyCode == VK_SPACE || c == L' ' || c == L'p') return kPause;
            if (key.wVirtualKeyCode == VK_LEFT) return kBack;
            if (key.wVirtualKeyCode == VK_RIGHT) return kForward;
            if (key.wVirtualKeyCode == VK_UP) return kLouder;
            if (key.wVirtualKeyCode == VK_DOWN) return kSofter;
            if (c == L'm') return kMute;
            if (c == L'n') return kNext;
            if (c == L'q') return kQuit;
        }
    }

private:
    HANDLE m_input = nullptr;
    DWORD m_savedMode = 0;
    bool m_active = false;
};

// ./tavel play names a file in TAVELPLAY_PLAYED_MARK that the player makes
// once playback has started, so that it keeps a recording only of a run that
// played something.
void MarkPlayed() {
    static bool marked = false;
    wchar_t path[MAX_PATH];
    if (marked || !::GetEnvironmentVariableW(L"TAVELPLAY_PLAYED_MARK", path, MAX_PATH)) return;
    marked = true;
    tavel::UniqueFileHandle mark(::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
}

constexpr double kSeekMs = 5000.0;
constexpr LONG kVolumeStep = 200;  // hundredths of a dB: up and down change the volume by 2 dB

// The volume the keys set, kept from one file to the next. The control keeps
// a volume set while stopped for its next ring buffer, so a pause or a seek
// keeps it too.
struct Loudness {
    LONG volume = 0;  // hundredths of a dB, as --volume takes it
    bool muted = false;
    void Apply(IRIRevuvu2* control) const { control->put_Volume(muted ? player::kMinVolume : volume); }
};

// The width of the terminal that standard error writes to, in characters;
// 80 when it cannot be told.
int TerminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return 80;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? columns : (info.dwSize.X > 0 ? info.dwSize.X : 80);
}

// The progress line, redrawn in place: at most one column less than the
// terminal is wide (a line that reaches the last column wraps, and the next
// carriage return would then leave the first part behind), the least
// important parts cut first, and what the previous line had beyond it
// overwritten.
class ProgressLine {
public:
    void Show(double nowMs, double totalMs, double queuedMs, bool paused, const Loudness& loudness) {
        const double percent = totalMs > 0 ? 100.0 * nowMs / totalMs : 100.0;
        wchar_t text[160];
        int n = std::swprintf(text, 160, L"  %ls / %ls (%3.0f%%)", Clock(nowMs).c_str(), Clock(totalMs).c_str(),
                              percent);
        std::wstring line(text, n > 0 ? static_cast<size_t>(n) : 0);
        if (paused) line += L"  [paused]";
        if (loudness.muted) {
            line += L"  [muted]";
        } else if (loudness.volume != 0) {
            n = std::swprintf(text, 160, L"  vol %.1f dB", loudness.volume / 100.0);
            if (n > 0) line.append(text, static_cast<size_t>(n));
        }
        if (!paused) {
            n = std::swprintf(text, 160, L"  queued %5.0f ms", queuedMs);
            if (n > 0) line.append(text, static_cast<size_t>(n));
        }
        const size_t width = static_cast<size_t>(std::max(1, TerminalColumns() - 1));
        if (line.size() > width) line.resize(width);
        const size_t shown = line.size();
        if (shown < m_lastShown) line.append(std::min(m_lastShown, width) - shown, L' ');
        m_lastShown = shown;
        Print(stderr, L"\r%ls", line.c_str());
    }
    void End() {
        if (m_lastShown) Print(stderr, L"\n");
        m_lastShown = 0;
    }

private:
    size_t m_lastShown = 0;
};

int Play(IRIRevuvu2* control, const Track& track, const Options& o, Keys& keys, Loudness& loudness, bool* quit) {
    Source& source = *track.source;
    LONG bufferMs = 1000;
    control->get_DSBufferSize(&bufferMs);
    // The first block is all the control has when it starts the ring, and it
    // pre-fills two of the ring's ten intervals from it: the block covers
    // that and then some, or the ring plays silence until the first
    // notification. Each notification then takes up to two more intervals
    // from the queue, so keep well over that queued, and never less than
    // half a second.
    const double ringIntervalMs = bufferMs / 10.0;
    const double firstBlockMs = std::max(500.0, 2.0 * ringIntervalMs + 100.0);
    const double targetQueuedMs = std::max(500.0, 4.0 * ringIntervalMs + 100.0);

    Feeder feeder(control, &source, firstBlockMs, targetQueuedMs);
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    HRESULT hr = control->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
    if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID__IRIRevuvu2Events, point.Put());
    if (SUCCEEDED(hr)) hr = point->Advise(&feeder, &cookie);
    if (FAILED(hr)) {
        Print(stderr, L"tavelplay: cannot connect to the control's events: %ls\n", ErrorText(hr).c_str());
        return kExitNotInstalled;
    }

    LONG outputRate = 44100;
    control->get_SampleRate(&outputRate);
    if (outputRate <= 0) outputRate = 44100;
    // Where the current run started in the file; the control counts from 0
    // at every StartPlay.
    double runStartMs = source.PositionMs();
    auto start = [&]() -> bool {
        hr = control->StartPlay();
        if (FAILED(hr)) {
            Print(stderr, L"tavelplay: cannot start playback: %ls\n", ErrorText(hr).c_str());
            return false;
        }
        MarkPlayed();
        feeder.Feed();
        if (o.haveBalance) control->put_VolumeBalance(o.balance);
        return true;
    };
    // The position heard so far, from the control's count of frames played.
    auto heardMs = [&]() {
        LONGLONG played = 0;
        control->get_CurrentSample(&played);
        return runStartMs + static_cast<double>(played) * 1000.0 / outputRate;
    };
    // The control has no pause: stop it, and start a new run later from the
    // frame that had played.
    auto stop = [&]() {
        const double at = heardMs();
        feeder.Pause();
        control->StopPlay();
        return at;
    };
    auto resumeAt = [&](double ms) -> int {
        const double total = source.DurationMs();
        if (ms < 0) ms = 0;
        if (ms > total) ms = total;
        if (FAILED(hr = source.SeekMs(ms))) {
            Print(stderr, L"tavelplay: %ls: %ls\n", track.name.c_str(), ErrorText(hr).c_str());
            return kExitFile;
        }
        runStartMs = source.PositionMs();
        feeder.Restart();
        return start() ? kExitOk : kExitDevice;
    };

    const double totalMs = source.DurationMs();
    int rc = kExitOk;
    bool playing = start();
    if (!playing) rc = kExitDevice;
    bool paused = false;
    bool next = false;
    double pausedAtMs = 0;
    const bool progress = !o.quiet && ::GetFileType(::GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR;
    ProgressLine line;
    HANDLE waits[2] = {feeder.Done(), g_interrupt.get()};
    DWORD lastProgress = ::GetTickCount() - kProgressMs;
    while (playing || paused) {
        const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, kLoopMs);
        if (w == WAIT_OBJECT_0 + 1) {
            rc = kExitInterrupted;
            break;
        }
        int failed = kExitOk;
        const Keys::Key key = keys.Poll();
        if (key == Keys::kPause && paused) {
            paused = false;
            failed = resumeAt(pausedAtMs);
            playing = failed == kExitOk;
        } else if (key == Keys::kPause) {
            pausedAtMs = stop();
            playing = false;
            paused = true;
        } else if (key == Keys::kBack || key == Keys::kForward) {
            const double step = key == Keys::kForward ? kSeekMs : -kSeekMs;
            if (paused) {
                pausedAtMs = std::min(std::max(pausedAtMs + step, 0.0), totalMs);
            } else {
                const double at = stop();
                failed = resumeAt(at + step);
                playing = failed == kExitOk;
            }
        } else if (key == Keys::kQuit) {
            *quit = true;
        } else if (key == Keys::kNext) {
            next = true;
        } else if (key == Keys::kMute) {
            loudness.muted = !loudness.muted;
            loudness.Apply(control);
        } else if (key == Keys::kLouder || key == Keys::kSofter) {
            const LONG step = key == Keys::kLouder ? kVolumeStep : -kVolumeStep;
            loudness.volume = std::min(player::kMaxVolume, std::max(player::kMinVolume, loudness.volume + step));
            loudness.muted = false;
            loudness.Apply(control);
        }
        if (failed != kExitOk) {
            rc = failed;
            break;
        }
        if (*quit || next) break;
        // A device that stops playing for good: the control ends the run by
        // itself (and raises OnStopPlay).
        VARIANT_BOOL started = VARIANT_TRUE;
        if (!paused) control->IsStarted(&started);
        if (started == VARIANT_FALSE) {
            if (progress) line.End();
            Print(stderr, L"tavelplay: the output device stopped playing\n");
            rc = kExitDevice;
            break;
        }
        const bool done = !paused && (w == WAIT_OBJECT_0 || feeder.PlayedOut());
        if (progress && (done || key != Keys::kNone || ::GetTickCount() - lastProgress >= kProgressMs)) {
            lastProgress = ::GetTickCount();
            double queued = 0;
            control->get_BufferDuration(&queued);
            line.Show(std::min(paused ? pausedAtMs : heardMs(), totalMs), totalMs, queued, paused, loudness);
        }
        if (done) break;
        if (!paused) feeder.Feed();
    }
    if (progress) line.End();
    if (playing) {
        // DirectSound's play cursor runs ahead of what the sound server has
        // actually played out; stopping at once would cut off the end.
        if (rc == kExitOk && !*quit && !next && !paused && !feeder.NothingToPlay() && feeder.Failure() == S_OK) {
            if (::WaitForSingleObject(g_interrupt.get(), kTailMs) == WAIT_OBJECT_0) rc = kExitInterrupted;
        }
        if (rc == kExitOk && FAILED(feeder.Failure())) {
            if (feeder.FailedInSource()) {
                Print(stderr, L"tavelplay: %ls: %ls\n", track.name.c_str(), feeder.FailureText().c_str());
                rc = kExitFile;
            } else {
                Print(stderr, L"tavelplay: playback failed: %ls\n", feeder.FailureText().c_str());
                rc = kExitDevice;
            }
        }
        control->StopPlay();
    }
    point->Unadvise(cookie);
    return rc;
}

// Exit 4: what to do about it. An in-process server serves only programs of
// its own architecture, and this one is of this program's.
void PrintHowToRegister(const wchar_t* what) {
    const wchar_t* bits = sizeof(void*) == 8 ? L"64-bit" : L"32-bit";
    Print(stderr,
          L"tavelplay: %ls not registered for %ls programs. Register the %ls DLLs, the media library first:\n"
          L"    regsvr32 tavelmedia.dll\n"
          L"    regsvr32 tavelstrom.dll\n"
          L"  (as an administrator, with the %ls regsvr32%ls; add /i:user /n to register for yourself only)\n",
          what, bits, bits, bits,
          sizeof(void*) == 8 ? L"" : L", C:\\Windows\\SysWOW64\\regsvr32.exe on 64-bit Windows");
}

std::wstring Shown(const std::wstring& typed) { return typed == L"-" ? L"standard input" : typed; }

// Plays the files one after the other. A file that cannot be played is
// reported and skipped; an interruption, a missing control or a device
// failure ends the list. The result is the first failure's code.
int PlayAll(IRIRevuvu2* control, const Options& o) {
    int rc = kExitOk;
    auto keep = [&rc](int code) {
        if (rc == kExitOk) rc = code;
    };
    const size_t count = o.demo ? 1 : o.files.size();
    Keys keys;
    Loudness loudness;
    loudness.volume = o.haveVolume ? o.volume : 0;
    for (size_t i = 0; i < count; ++i) {
        std::unique_ptr<Source> source;
        StdinCopy stdinCopy;
        std::wstring name = o.demo ? L"demo" : Shown(o.files[i]);
        HRESULT hr = S_OK;
        if (o.demo) {
            hr = MakeDemoSource(source);
        } else if (o.files[i] == L"-") {
            hr = stdinCopy.Make();
            if (SUCCEEDED(hr)) hr = MakeWavSource(stdinCopy.Path(), source);
        } else if (const DWORD attributes = ::GetFileAttributesW(o.files[i].c_str());
                   attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            Print(stderr, L"tavelplay: %ls: is a folder, not a WAV file\n", name.c_str());
            keep(kExitFile);
            continue;
        } else {
            hr = MakeWavSource(o.files[i], source);
        }
        if (FAILED(hr)) {
            Print(stderr, L"tavelplay: %ls: %ls\n", name.c_str(), ErrorText(hr).c_str());
            if (hr == REGDB_E_CLASSNOTREG) {
                PrintHowToRegister(L"the media library (tavelmedia.dll) is");
                return kExitNotInstalled;
            }
            keep(kExitFile);
            continue;
        }
        if (count > 1 && !o.quiet) Print(stderr, L"tavelplay: playing %ls\n", name.c_str());
        bool quit = false;
        if (source->DataCut())
            Print(stderr, L"tavelplay: %ls: the file ends before its data chunk does: playing the %.1f s it holds\n",
                  name.c_str(), source->DurationMs() / 1000.0);
        const int one = Play(control, Track{source.get(), name}, o, keys, loudness, &quit);
        keep(one);
        if (quit || (one != kExitOk && one != kExitFile)) return rc;
    }
    return rc;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    player::InitConsoleOutput();
    Options options;
    std::wstring error;
    if (!player::ParseArgs(argc, argv, &options, &error)) {
        if (!error.empty()) Print(stderr, L"tavelplay: %ls\n", error.c_str());
        player::PrintUsage(stderr, false);
        return kExitUsage;
    }
    if (options.help) {
        player::PrintUsage(stdout, true);
        return kExitOk;
    }
    if (options.version) {
        Print(stdout, L"%ls\n", player::VersionText().c_str());
        return kExitOk;
    }
    // The control reads its trace switch from the environment of the
    // process it runs in, at its first trace point.
    if (options.trace) ::SetEnvironmentVariableW(L"TAVELSTROM_TRACE", L"stderr");
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        Print(stderr, L"tavelplay: COM is not available\n");
        return kExitNotInstalled;
    }
    g_interrupt.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ::SetConsoleCtrlHandler(&OnConsoleCtrl, TRUE);

    int rc = kExitOk;
    {
        ComPtr<IRIRevuvu2> control;
        HRESULT hr = ::CoCreateInstance(CLSID_RIRevuvu2, nullptr, CLSCTX_INPROC_SERVER, IID_IRIRevuvu2,
                                        control.PutVoid());
        LONG device = -1;
        if (FAILED(hr)) {
            Print(stderr, L"tavelplay: cannot create the control: %ls\n", ErrorText(hr).c_str());
            // The control says "Control not installed." when it is registered
            // and the media library is not.
            PrintHowToRegister(hr == tavel::kHrNotInstalled ? L"the media library (tavelmedia.dll) is"
                                                            : L"the control (tavelstrom.dll) is");
            rc = kExitNotInstalled;
        } else if (options.listDevices) {
            rc = ListDevices(control.Get());
        } else if (LONG count = 0; SUCCEEDED(control->get_DevicesCount(&count)) && count == 0) {
            Print(stderr, L"tavelplay: no output devices: nothing to play to\n");
            rc = kExitDevice;
        } else if (!ResolveDevice(control.Get(), options.device, &device)) {
            rc = kExitUsage;
        } else {
            // Every source plays at the control's own output format: the
            // media library's converter changes rate, channels and sample
            // width on the way.
            if (device >= 0) control->put_CurentDevice(device);
            if (options.haveBuffer) control->put_DSBufferSize(options.bufferMs);
            if (options.haveInterval) control->put_RequestInterval(options.intervalMs);
            if (options.haveVolume) control->put_Volume(options.volume);
            rc = PlayAll(control.Get(), options);
        }
    }
    ::CoUninitialize();
    return rc;
}
