// tavelplay's command line. Options take their value as "--opt value" or
// "--opt=value"; the common ones have one-letter forms.
#include "player/options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <cwctype>

#include "module/version.h"
#include "player/console.h"

namespace player {
namespace {

// Takes a whole decimal number and nothing after it. Text without digits fails too, since the end
// pointer then stays at its first character; "0x10" stops at the x. *out is written only on
// success.
bool ParseLong(const std::wstring& text, LONG* out) {
    if (text.empty()) return false;
    wchar_t* end = nullptr;
    // wcstoll sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const long long v = std::wcstoll(text.c_str(), &end, 10);
    if (*end || errno || v < LONG_MIN || v > LONG_MAX) return false;
    *out = static_cast<LONG>(v);
    return true;
}

// "-600" (hundredths of a dB) or "-6dB", "-6.5 dB" (decibels).
bool ParseVolume(const std::wstring& text, LONG* out) {
    // Works on a copy, so the caller can still quote the text as typed in its messages.
    std::wstring t = text;
    while (!t.empty() && std::iswspace(t.back())) t.pop_back();
    // More than two characters are required, so a bare "dB" falls through to ParseLong and is
    // refused there.
    if (t.size() > 2 && (t.compare(t.size() - 2, 2, L"dB") == 0 || t.compare(t.size() - 2, 2, L"db") == 0 ||
                         t.compare(t.size() - 2, 2, L"DB") == 0)) {
        t.resize(t.size() - 2);
        while (!t.empty() && std::iswspace(t.back())) t.pop_back();
        // Only blanks stood before the unit. wcstod would turn the empty text into 0 with nothing
        // left over, and it would pass as full volume.
        if (t.empty()) return false;
        wchar_t* end = nullptr;
        const double db = std::wcstod(t.c_str(), &end);
        // wcstod also reads "inf" and "nan", which have no rounded value. The limit of 1e6 keeps
        // the product with 100 at 1e8, which fits a LONG; the real volume range is checked later
        // by InRange. "-6.5" comes out as -650.
        if (*end || !std::isfinite(db) || std::fabs(db) > 1e6) return false;
        *out = static_cast<LONG>(std::lround(db * 100.0));
        return true;
    }
    return ParseLong(t, out);
}

// Both ends are allowed. The message shows the value as typed beside the limits in the option's
// own unit, so "1dB" is quoted as such although it was compared as 100.
bool InRange(const wchar_t* option, const std::wstring& typed, LONG value, LONG low, LONG high, const wchar_t* unit,
             std::wstring* error) {
    if (value >= low && value <= high) return true;
    wchar_t text[256];
    std::swprintf(text, 256, L"%ls %ls is out of range: it must be %ld to %ld%ls", option, typed.c_str(),
                  static_cast<long>(low), static_cast<long>(high), unit);
    *error = text;
    return false;
}

}  // namespace

// Goes through the arguments once and stops at the first error. Fields already filled then stay
// filled, so the options are usable only when the result is true. When an option is repeated the
// last value wins, while files add up in order.
bool ParseArgs(int argc, wchar_t** argv, Options* o, std::wstring* error) {
    error->clear();
    bool onlyFiles = false;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        // A lone "-" is standard input and so counts as a file, as does an empty argument. After
        // "--" even a name like "-x.wav" is one.
        if (onlyFiles || a == L"-" || a.empty() || a[0] != L'-') {
            o->files.push_back(a);
            continue;
        }
        if (a == L"--") {
            onlyFiles = true;
            continue;
        }
        std::wstring value;
        bool haveValue = false;
        // Only long options are split, at the first "=": "--volume=-6dB" gives "--volume" and
        // "-6dB", and a later "=" stays in the value. A short form such as "-v=5" is not split and
        // ends up as an unknown option.
        if (a.compare(0, 2, L"--") == 0) {
            const size_t eq = a.find(L'=');
            if (eq != std::wstring::npos) {
                value = a.substr(eq + 1);
                a.resize(eq);
                haveValue = true;
            }
        }
        // Short forms become long ones here, so everything below compares and reports long names
        // only.
        if (a == L"-d") a = L"--device";
        else if (a == L"-v") a = L"--volume";
        else if (a == L"-q") a = L"--quiet";
        else if (a == L"-h") a = L"--help";

        const bool flag = a == L"--list-devices" || a == L"--demo" || a == L"--quiet" || a == L"--help" ||
                          a == L"--version" || a == L"--trace";
        if (flag) {
            // Catches "--quiet=1", and "--quiet=" as well, because haveValue records the "=" and
            // not whether text followed it.
            if (haveValue) {
                *error = a + L" takes no value";
                return false;
            }
            if (a == L"--list-devices") o->listDevices = true;
            else if (a == L"--demo") o->demo = true;
            else if (a == L"--quiet") o->quiet = true;
            else if (a == L"--trace") o->trace = true;
            else if (a == L"--help") o->help = true;
            else o->version = true;
            continue;
        }
        // Must come before a value is fetched: the message quotes argv[i], and fetching moves i on
        // to the next argument.
        if (a != L"--device" && a != L"--volume" && a != L"--balance" && a != L"--buffer" && a != L"--interval") {
            *error = L"unknown option " + std::wstring(argv[i]);
            return false;
        }
        // The next argument is taken whatever it looks like, so "--volume -6dB" works despite the
        // dash. By the same rule "--device --quiet" asks for a device named "--quiet".
        if (!haveValue) {
            if (i + 1 >= argc) {
                *error = a + L" needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (a == L"--device") {
            // Reached by "--device=" or a quoted empty argument. An empty device means the default
            // elsewhere, so letting it through would silently ignore the option.
            if (value.empty()) {
                *error = L"--device needs a device index or name";
                return false;
            }
            o->device = value;
        } else if (a == L"--volume") {
            if (!ParseVolume(value, &o->volume)) {
                *error = L"--volume " + value + L": not a volume (hundredths of a dB, or a gain like -6dB)";
                return false;
            }
            // The value is already stored when the range is checked; the false return is what
            // keeps it from being used.
            if (!InRange(L"--volume", value, o->volume, kMinVolume, kMaxVolume,
                         L" hundredths of a dB (-100dB to 0dB)", error))
                return false;
            // Tells an explicit 0 from the default, so the caller sets the control's volume only
            // when asked to.
            o->haveVolume = true;
        } else {
            // The three remaining options are all plain whole numbers, so they share the parsing
            // and differ only in target, limits and unit.
            LONG* target = a == L"--balance" ? &o->balance : a == L"--buffer" ? &o->bufferMs : &o->intervalMs;
            if (!ParseLong(value, target)) {
                *error = a + L" " + value + L": not a whole number";
                return false;
            }
            if (a == L"--balance") {
                if (!InRange(L"--balance", value, o->balance, kMinBalance, kMaxBalance, L" (left to right)", error))
                    return false;
                o->haveBalance = true;
            } else if (a == L"--buffer") {
                if (!InRange(L"--buffer", value, o->bufferMs, kMinBufferMs, kMaxBufferMs, L" ms", error))
                    return false;
                o->haveBuffer = true;
            } else {
                if (!InRange(L"--interval", value, o->intervalMs, kMinIntervalMs, kMaxIntervalMs, L" ms", error))
                    return false;
                o->haveInterval = true;
            }
        }
    }
    // Checked after the loop, so a bad argument anywhere still fails, even beside --help. These
    // requests need no file.
    if (o->help || o->version || o->listDevices) return true;
    if (o->demo && !o->files.empty()) {
        *error = L"--demo plays the demo signal, not files";
        return false;
    }
    // The error stays empty here, which makes the caller print the short usage text alone.
    if (!o->demo && o->files.empty()) return false;
    return true;
}

std::wstring VersionText() {
    wchar_t text[64];
    std::swprintf(text, 64, L"tavelplay %d.%d.%d.%d", TAVEL_VERSION_MAJOR, TAVEL_VERSION_MINOR, TAVEL_VERSION_BUILD,
                  TAVEL_VERSION_REVISION);
    return text;
}

void PrintUsage(FILE* to, bool full) {
    Print(to,
                  L"usage: tavelplay [options] FILE.wav [FILE.wav ...]   (\"-\" reads a WAV from standard input)\n"
                  L"       tavelplay [options] --demo\n"
                  L"       tavelplay --list-devices | --help | --version\n");
    // The short form follows a command line error, where the full text would push the reason out
    // of sight.
    if (!full) {
        Print(to, L"try 'tavelplay --help' for the options\n");
        return;
    }
    // The eight %ld take the arguments after the text strictly in order: low and high for volume,
    // balance, buffer and interval. A moved line needs its pair moved too. The defaults, and the
    // dB range beside the volume limits, are written out in the text, so a change in options.h
    // must be repeated here.
    Print(to,
                  L"\nPlays WAV files (PCM 8/16/24/32-bit, 32/64-bit float, extensible; RIFF or RF64) one after\n"
                  L"the other through the tavelstrom control. Options take their value as \"--opt VALUE\" or\n"
                  L"\"--opt=VALUE\".\n\n"
                  L"  -d, --device DEV     output device: an index from --list-devices, or a name or a\n"
                  L"                       unique beginning of one (default: the default device)\n"
                  L"  -v, --volume VOL     volume in hundredths of a dB, %ld to %ld, or a gain in dB such\n"
                  L"                       as -6dB (-100dB to 0dB); default 0 (full volume)\n"
                  L"      --balance BAL    balance, %ld (left only) to %ld (right only); default 0\n"
                  L"      --buffer MS      ring buffer length in milliseconds, %ld to %ld; default 1000\n"
                  L"      --interval MS    request interval in milliseconds, %ld to %ld; default 50\n"
                  L"  -q, --quiet          no progress line\n"
                  L"      --trace          the control's trace (its modes, verdicts, failing calls) on\n"
                  L"                       standard error, as TAVELSTROM_TRACE=stderr gives it\n"
                  L"      --list-devices   list the output devices (the default one marked) and exit\n"
                  L"      --demo           play a short built-in demo signal\n"
                  L"  -h, --help           this text\n"
                  L"      --version        the version\n\n"
                  L"Keys while playing on a terminal:\n"
                  L"  space, p             pause and resume\n"
                  L"  left, right          seek 5 s back and forward\n"
                  L"  up, down             volume 2 dB up and down (kept for the next files)\n"
                  L"  m                    mute and unmute\n"
                  L"  n                    skip to the next file (the last one: end)\n"
                  L"  q                    quit\n\n"
                  L"Exit codes: 0 played to the end (or nothing to play), 2 bad command line, 3 a file\n"
                  L"cannot be read or is not a playable WAV, 4 the control is not installed, 5 the audio\n"
                  L"could not be played (no device, device failure), 130 interrupted.\n",
                  static_cast<long>(kMinVolume), static_cast<long>(kMaxVolume), static_cast<long>(kMinBalance),
                  static_cast<long>(kMaxBalance), static_cast<long>(kMinBufferMs), static_cast<long>(kMaxBufferMs),
                  static_cast<long>(kMinIntervalMs), static_cast<long>(kMaxIntervalMs));
}

}  // namespace player
