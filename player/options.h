// tavelplay's command line: what it accepts, its ranges and its help text.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace player {

// The ring lengths the player can keep fed without a glitch: from 20 ms, two
// of Wine's 10 ms mixing passes (a ring of one pass leaves a frame of silence
// in each, and below two a look a pass late cannot be told from no pass),
// to 10 s. Request
// intervals: the player feeds and watches for the end from its own loop as
// well, so any positive interval up to a minute works; 0 would make the
// control's request timer spin, and a negative one is read by the timer as a
// pause of weeks.
constexpr LONG kMinBufferMs = 20;
constexpr LONG kMaxBufferMs = 10000;
constexpr LONG kMinIntervalMs = 1;
constexpr LONG kMaxIntervalMs = 60000;
constexpr LONG kMinVolume = -10000;  // hundredths of a decibel
constexpr LONG kMaxVolume = 0;
constexpr LONG kMinBalance = -10000;
constexpr LONG kMaxBalance = 10000;

struct Options {
    std::vector<std::wstring> files;  // as typed; "-" is standard input
    bool demo = false;
    bool listDevices = false;
    bool quiet = false;
    bool trace = false;  // the control's trace on standard error
    bool help = false;
    bool version = false;
    std::wstring device;  // as typed: an index or a name; empty for the default
    LONG volume = 0;
    LONG balance = 0;
    LONG bufferMs = 1000;
    LONG intervalMs = 50;
    bool haveVolume = false, haveBalance = false, haveBuffer = false, haveInterval = false;
};

// Fills `o` from the command line. On a usage error returns false with a
// one-line reason in `error` (empty when only the usage text applies).
bool ParseArgs(int argc, wchar_t** argv, Options* o, std::wstring* error);

void PrintUsage(FILE* to, bool full);
std::wstring VersionText();

}  // namespace player
