/*
 * Turns a seed and a running sample index into repeatable 16-bit noise, and moves such bytes into
 * a file or a media block. A sample depends on nothing but its seed and index, so the buffer
 * builder hashes 0, 1, 2 and so on across the interleaved channels, and a stretch can be computed
 * again without the samples before it. No state is kept between calls.
 */
#include "support/noise_stimulus.h"

#include <algorithm>

#include "com/handle.h"

namespace tavel_test {

int16_t NoiseSample(uint32_t seed, uint64_t index) noexcept {
    // splitmix64's finaliser over a counter: uncorrelated from one index to
    // the next, never periodic within any length a test plays.
    uint64_t x = (static_cast<uint64_t>(seed) << 32) + index + 0x9E3779B97F4A7C15ull;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    // The top 16 bits, halved: about -6 dB of headroom below full scale.
    return static_cast<int16_t>(static_cast<int16_t>(static_cast<uint16_t>(x >> 48)) / 2);
}

std::vector<BYTE> SeededNoisePcm16(uint32_t seed, size_t frames, WORD channels) {
    std::vector<BYTE> out(frames * channels * 2);
    for (size_t i = 0; i < frames * channels; ++i) {
        const uint16_t v = static_cast<uint16_t>(NoiseSample(seed, i));
        // Low byte first whatever the host's order: a sample of -2 is 0xFFFE and is stored as FE
        // FF.
        out[2 * i] = static_cast<BYTE>(v & 0xFF);
        out[2 * i + 1] = static_cast<BYTE>(v >> 8);
    }
    return out;
}

bool WriteBinaryFile(const std::wstring& path, const std::vector<BYTE>& bytes) {
    tavel::UniqueFileHandle file(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // At most 1 MiB per call, so the size_t remainder fits the DWORD that WriteFile takes.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 20));
        DWORD written = 0;
        if (!::WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr) || written != chunk) return false;
        done += written;
    }
    return true;
}

std::wstring EnvironmentString(const wchar_t* name) {
    const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(name, &value[0], n);
    // On success the second call returns the length without the terminator: a 5-character value
    // gives n = 6 and got = 5. If the value grew between the calls, got exceeds n and the result
    // is empty.
    value.resize(got < n ? got : 0);
    return value;
}

TestBlock* MakeBlockFrom(const tavel::FormatRecord& format, const std::vector<BYTE>& pcm, size_t offset,
                         size_t size) {
    TestBlock* block = MakeBlock(format, 0);
    // A range that runs over the end is cut: offset 90 and size 20 in 100 bytes copy 10. From
    // offset 100 on, the block stays empty.
    if (offset < pcm.size()) {
        const size_t n = std::min(size, pcm.size() - offset);
        block->bytes.assign(pcm.begin() + static_cast<ptrdiff_t>(offset),
                            pcm.begin() + static_cast<ptrdiff_t>(offset + n));
    }
    return block;
}

}  // namespace tavel_test
