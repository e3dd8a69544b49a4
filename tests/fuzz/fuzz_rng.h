// A small, fast, seedable generator (splitmix64) and the argument values a
// hostile host likes: the ends of each range and the values next to them.
#pragma once
#include <windows.h>

#include <climits>
#include <cstdint>

namespace fuzz {

class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t Next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t Below(uint32_t n) { return n ? static_cast<uint32_t>(Next() % n) : 0; }
    bool Percent(int p) { return static_cast<int>(Below(100)) < p; }
    template <class T, size_t N>
    T Pick(const T (&values)[N]) {
        return values[Below(N)];
    }
    // A LONG: half the time an edge value, else any 32-bit value.
    LONG Extreme() {
        static const LONG edges[] = {INT_MIN, INT_MIN + 1, -10001, -10000, -1, 0, 1, 2, 9, 10, 100,
                                     5000, 5001, 10000, 10001, 65535, 65536, INT_MAX - 1, INT_MAX};
        return Percent(50) ? Pick(edges) : static_cast<LONG>(Next());
    }

private:
    uint64_t m_state;
};

// Mixes a seed and a stream index into a seed of its own.
inline uint64_t SubSeed(uint64_t seed, uint64_t stream) { return Rng(seed ^ (stream * 0xD1B54A32D192ED03ull)).Next(); }

}  // namespace fuzz
