// Small helpers shared by the event and release benchmarks: a high-resolution
// clock, order statistics, process CPU time and a clean way out of the process.
#pragma once
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

namespace tavel_bench {

inline LONGLONG QpcNow() noexcept {
    LARGE_INTEGER t;
    ::QueryPerformanceCounter(&t);
    return t.QuadPart;
}

inline double QpcToUs(LONGLONG ticks) noexcept {
    static const double perUs = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart) / 1e6;
    }();
    return static_cast<double>(ticks) / perUs;
}

// The value at fraction q (0..1) of the sorted samples, nearest rank.
inline double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(q * static_cast<double>(v.size()) + 0.999999);
    if (rank < 1) rank = 1;
    if (rank > v.size()) rank = v.size();
    return v[rank - 1];
}

inline double Max(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

// User and kernel time of the whole process so far, in milliseconds.
struct CpuTimesMs {
    double user = 0, kernel = 0;
    double Total() const { return user + kernel; }
};

inline CpuTimesMs ProcessCpuMs() noexcept {
    FILETIME created, exited, kernel, user;
    CpuTimesMs t;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return t;
    auto ms = [](const FILETIME& f) {
        return static_cast<double>((static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 10000.0;
    };
    t.user = ms(user);
    t.kernel = ms(kernel);
    return t;
}

// A numeric option "--name N" from the command line, or the fallback.
inline long OptionLong(int argc, wchar_t** argv, const wchar_t* name, long fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::wcscmp(argv[i], name) == 0) return std::wcstol(argv[i + 1], nullptr, 10);
    return fallback;
}

inline bool OptionFlag(int argc, wchar_t** argv, const wchar_t* name) {
    for (int i = 1; i < argc; ++i)
        if (std::wcscmp(argv[i], name) == 0) return true;
    return false;
}

// Flushes what was printed and ends the process at once: the ordinary exit
// path (static destructors, thread-local clean-up of the static runtime) now
// and then crashes under Wine after the work is done.
[[noreturn]] inline void ExitNow(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
    std::exit(code);
}

}  // namespace tavel_bench
