// The randomised tests' generator and their seeds. Header-only and
// dependent on nothing but Windows, so the media library's tests, the
// hostile-host tests and the fuzzers all use the same one.
#pragma once
#include <windows.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavel_test {

// splitmix64: small, fast, and the same sequence on every platform, so a
// seed repeats a run anywhere.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t Next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0..n-1; 0 for n 0.
    uint64_t Below(uint64_t n) { return n ? Next() % n : 0; }
    // lo..hi inclusive.
    int64_t Between(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(Below(static_cast<uint64_t>(hi - lo) + 1)); }
    bool Chance(int percent) { return Below(100) < static_cast<uint64_t>(percent); }
    bool OneIn(uint64_t n) { return Below(n) == 0; }
    template <class T, size_t N>
    T Pick(const T (&values)[N]) {
        return values[Below(N)];
    }
    void Fill(BYTE* p, size_t n) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const uint64_t v = Next();
            std::memcpy(p + i, &v, 8);
        }
        if (i < n) {
            const uint64_t v = Next();
            std::memcpy(p + i, &v, n - i);
        }
    }
    // A LONG a hostile host likes: half the time the end of a range or a value
    // next to one, else any 32-bit value.
    LONG Extreme() {
        static const LONG edges[] = {INT_MIN, INT_MIN + 1, -10001, -10000, -1, 0, 1, 2, 9, 10, 100,
                                     5000, 5001, 10000, 10001, 65535, 65536, INT_MAX - 1, INT_MAX};
        return Chance(50) ? Pick(edges) : static_cast<LONG>(Next());
    }

private:
    uint64_t m_state;
};

// Mixes a seed and a stream index into a seed of its own.
inline uint64_t SubSeed(uint64_t seed, uint64_t stream) { return Rng(seed ^ (stream * 0xD1B54A32D192ED03ull)).Next(); }

// `variable`'s value (decimal or 0x hex) when it is set, else `fallback`.
inline uint64_t SeedFromEnvironment(const char* variable, uint64_t fallback) {
    const char* text = std::getenv(variable);
    return text && *text ? std::strtoull(text, nullptr, 0) : fallback;
}

// A seed that differs from run to run.
inline uint64_t ClockSeed() {
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<uint64_t>(::GetCurrentProcessId()) << 32);
}

// The seed of randomised test `what`: from `variable` when set, else
// `fallback`. Printed, so a failing run can be repeated.
inline uint64_t AnnouncedSeed(const char* what, const char* variable, uint64_t fallback) {
    const uint64_t seed = SeedFromEnvironment(variable, fallback);
    std::printf("[ seed     ] %s: %s=0x%016llx repeats this run\n", what, variable, static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    return seed;
}

}  // namespace tavel_test
