// plain_play: plays a PCM WAV file through a plain DirectSound streaming loop
// with no control in between, the platform's baseline for the player's
// recorded tests. It reads the file itself (only "fmt " and "data" matter
// here) so that it plays exactly the bytes tavelplay is given.
//
//   plain_play FILE.wav      exit 0 when it played to the end, 1 otherwise
#include <windows.h>
#include <mmreg.h>
#include <objbase.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/plain_dsound_loop.h"

namespace {

uint32_t Le32(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// The format and sample bytes of a RIFF/WAVE file of plain PCM; false if the
// file is anything else.
bool ReadPcmWav(const wchar_t* path, WAVEFORMATEX* format, std::vector<BYTE>* pcm) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::vector<BYTE> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 || std::memcmp(file.data() + 8, "WAVE", 4) != 0)
        return false;
    bool haveFormat = false;
    for (size_t at = 12; at + 8 <= file.size();) {
        const BYTE* chunk = file.data() + at;
        const size_t size = Le32(chunk + 4);
        const size_t body = at + 8;
        if (size > file.size() - body) return false;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            std::memset(format, 0, sizeof(*format));
            std::memcpy(format, file.data() + body, 16);
            haveFormat = format->wFormatTag == WAVE_FORMAT_PCM && format->nBlockAlign != 0;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat) return false;
            pcm->assign(file.begin() + body, file.begin() + body + size);
            return true;
        }
        at = body + size + (size & 1);
    }
    return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: plain_play FILE.wav\n");
        return 2;
    }
    WAVEFORMATEX format{};
    std::vector<BYTE> pcm;
    if (!ReadPcmWav(argv[1], &format, &pcm)) {
        std::fprintf(stderr, "plain_play: %ls is not a PCM WAV file\n", argv[1]);
        return 1;
    }
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const tavel_test::PlainLoopResult r = tavel_test::PlayWithPlainDirectSound(pcm, format);
    ::CoUninitialize();
    const int rc = r.hr == S_OK && r.dataBytesWritten == pcm.size() ? 0 : 1;
    std::printf("baseline: frames=%zu wall_ms=%lu underruns=%d hr=0x%08lX%s%s\n", pcm.size() / format.nBlockAlign,
                static_cast<unsigned long>(r.wallMs), r.underruns, static_cast<unsigned long>(r.hr),
                r.failedStep.empty() ? "" : " failed_step=", r.failedStep.c_str());
    // Wine's ordinary exit path sometimes crashes after the work is done
    // (see the test entry point); the result is already decided.
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(rc));
    return rc;
}
