/*
 * Decides once per process whether tracing is on, then formats trace lines and sends them out.
 * ReadSwitch settles g_state from the environment, then the user's registry key, then the
 * machine's, stopping at the first that gives an answer. TraceLine doesn't check that state
 * itself, so callers test TraceOn first. The switch, the stderr flag and the sink are atomics,
 * shared between threads without a lock.
 */
#include "com/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tavel {
namespace trace_detail {
std::atomic<int> g_state{0};
}  // namespace trace_detail

namespace {

std::atomic<bool> g_toStderr{false};
std::atomic<TraceSink> g_sink{nullptr};
std::atomic<void*> g_sinkContext{nullptr};

enum class Switch { Unset, Off, On, OnWithStderr };

// Unset (null or empty text) passes the decision to the next source, while Off ends the search.
// Case is ignored, so "OFF" works too.
Switch Parse(const wchar_t* value) noexcept {
    if (!value || !*value) return Switch::Unset;
    if (!::lstrcmpiW(value, L"0") || !::lstrcmpiW(value, L"off") || !::lstrcmpiW(value, L"false"))
        return Switch::Off;
    if (!::lstrcmpiW(value, L"stderr")) return Switch::OnWithStderr;
    return Switch::On;  // 1, on, true, or anything else that names a wish for it
}

Switch FromRegistry(HKEY root) noexcept {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, L"Software\\tavelstrom", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return Switch::Unset;
    Switch result = Switch::Unset;
    DWORD type = 0;
    BYTE data[64] = {};
    // Registry strings may lack a terminator, so only 62 of the 64 zeroed bytes are offered, which
    // leaves a final null for Parse.
    DWORD size = sizeof(data) - sizeof(wchar_t);
    if (::RegQueryValueExW(key, L"Trace", nullptr, &type, data, &size) == ERROR_SUCCESS) {
        if (type == REG_DWORD && size == sizeof(DWORD)) {
            DWORD v = 0;
            std::memcpy(&v, data, sizeof(v));
            result = v ? Switch::On : Switch::Off;
        } else if (type == REG_SZ) {
            result = Parse(reinterpret_cast<const wchar_t*>(data));
        }
    }
    ::RegCloseKey(key);
    return result;
}

const char* ChannelName(TraceChannel channel) noexcept {
    switch (channel) {
        case TraceChannel::Ring: return "ring";
        case TraceChannel::Device: return "device";
        case TraceChannel::Flow: return "flow";
        case TraceChannel::Workers: return "workers";
        case TraceChannel::Format: return "format";
    }
    return "?";
}

}  // namespace

namespace trace_detail {

bool ReadSwitch() noexcept {
    wchar_t value[32] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"TAVELSTROM_TRACE", value, 32);
    // A count of 32 or more means the value didn't fit and the buffer can't be used, so it counts
    // as unset.
    Switch s = n > 0 && n < 32 ? Parse(value) : Switch::Unset;
    if (s == Switch::Unset) s = FromRegistry(HKEY_CURRENT_USER);
    if (s == Switch::Unset) s = FromRegistry(HKEY_LOCAL_MACHINE);
    if (s == Switch::OnWithStderr) g_toStderr.store(true);
    const bool on = s == Switch::On || s == Switch::OnWithStderr || g_sink.load();
    int expected = 0;
    // Only the first decision is stored. If a test sink has meanwhile set 2, the exchange fails
    // and the reload below returns that 2, even if this thread found "off".
    g_state.compare_exchange_strong(expected, on ? 2 : 1);
    return g_state.load() == 2;
}

}  // namespace trace_detail

void TraceLine(TraceChannel channel, const char* format, ...) noexcept {
    char line[512];
    LARGE_INTEGER frequency, counter;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&counter);
    // Multiplying as double avoids 64-bit overflow: 25,000,000 ticks at 10,000,000 per second give
    // 2500.000 ms.
    const double ms = frequency.QuadPart ? static_cast<double>(counter.QuadPart) * 1000.0 / frequency.QuadPart : 0.0;
    int n = std::snprintf(line, sizeof(line), "tavelstrom %.3f %04lx %s: ", ms,
                          static_cast<unsigned long>(::GetCurrentThreadId()), ChannelName(channel));
    if (n < 0) return;
    va_list args;
    va_start(args, format);
    const int m = std::vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n) - 2, format, args);
    va_end(args);
    if (m > 0) n += m;
    if (n > static_cast<int>(sizeof(line)) - 2) n = static_cast<int>(sizeof(line)) - 2;
    // The sink gets the text before the newline is added.
    if (const TraceSink sink = g_sink.load()) sink(g_sinkContext.load(), line);
    line[n] = '\n';
    line[n + 1] = '\0';
    ::OutputDebugStringA(line);
    if (g_toStderr.load()) {
        DWORD written = 0;
        const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
        if (err && err != INVALID_HANDLE_VALUE) ::WriteFile(err, line, static_cast<DWORD>(n + 1), &written, nullptr);
    }
}

void SetTraceSinkForTests(TraceSink sink, void* context) noexcept {
    // The context is stored first, so a thread that sees the new sink finds its context in place.
    g_sinkContext.store(context);
    g_sink.store(sink);
    if (sink) trace_detail::g_state.store(2);
}

}  // namespace tavel
