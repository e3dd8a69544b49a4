// Intake cost: the time SendData takes for one block on a started control
// (scripted DirectSound, so no device or sound server is in the figure), in
// the two modes a block can take: direct (already in the play format: read,
// copied, queued) and converted (float blocks through the media library's
// converter first).
//
//   bench_intake [--blocks N] [--block-frames N]
//
// Every 256 blocks the run is stopped and started again outside the timed
// part, so the queue stays short and the first block of each run (which
// creates the ring) is not measured.
#include <windows.h>

#include <cstdio>
#include <vector>

#include "bench/events/bench_util.h"
#include "support/control_fixture.h"
#include "support/fake_dsound.h"
#include "support/test_media.h"

using namespace tavel_bench;

namespace {

constexpr long kBlocksPerRun = 256;

struct Series {
    std::vector<double> us;
    int failures = 0;
};

Series Measure(IRIRevuvu2* control, const tavel::FormatRecord& format, size_t blockBytes, long blocks) {
    Series s;
    s.us.reserve(static_cast<size_t>(blocks));
    tavel_test::TestBlock* block = tavel_test::MakeBlock(format, blockBytes, 3);
    IUnknown* unknown = static_cast<IDataBlock*>(block);
    long sent = 0;
    while (sent < blocks && s.failures == 0) {
        if (FAILED(control->StartPlay()) || FAILED(control->SendData(unknown))) {
            ++s.failures;
            break;
        }
        for (long i = 0; i < kBlocksPerRun && sent < blocks; ++i, ++sent) {
            const LONGLONG t0 = QpcNow();
            const HRESULT hr = control->SendData(unknown);
            const LONGLONG t1 = QpcNow();
            if (hr != S_OK) ++s.failures;
            s.us.push_back(QpcToUs(t1 - t0));
        }
        control->StopPlay();
    }
    block->Release();
    return s;
}

bool Report(const char* what, const Series& s, long wanted, size_t blockBytes) {
    if (s.failures || static_cast<long>(s.us.size()) != wanted) {
        std::printf("intake %s: FAILED (%zu measured of %ld, %d failed calls)\n", what, s.us.size(), wanted,
                    s.failures);
        return false;
    }
    double total = 0;
    for (double u : s.us) total += u;
    std::printf("intake %s: median %.1f us, p99 %.1f us per block of %zu bytes, %.0f MB/s (n=%zu)\n", what,
                Quantile(s.us, 0.5), Quantile(s.us, 0.99), blockBytes,
                total > 0 ? static_cast<double>(blockBytes) * static_cast<double>(s.us.size()) / total : 0.0,
                s.us.size());
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const long blocks = OptionLong(argc, argv, L"--blocks", 20000);
    const long blockFrames = OptionLong(argc, argv, L"--block-frames", 441);  // 10 ms at 44100 Hz
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        std::printf("intake: CoInitializeEx failed\n");
        ExitNow(2);
    }
    int rc = 0;
    {
        tavel_test::FakeDirectSound ds;
        tavel::CComObject<CRIRevuvu2>* c = nullptr;
        if (FAILED(tavel_test::CreateControl(&c))) {
            std::printf("intake: cannot create the control\n");
            ExitNow(2);
        }
        // No request ticks compete for the object lock while blocks go in.
        c->Self()->put_RequestEnabled(VARIANT_FALSE);
        const size_t pcmBytes = static_cast<size_t>(blockFrames) * 4;
        const Series direct =
            Measure(c->Self(), tavel_test::MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), pcmBytes, blocks);
        if (!Report("direct (44100 Hz stereo 16-bit)", direct, blocks, pcmBytes)) rc = 1;
        const size_t floatBytes = static_cast<size_t>(blockFrames) * 8;
        const Series converted =
            Measure(c->Self(), tavel_test::MakeFormat(WAVE_FORMAT_IEEE_FLOAT, 44100, 2, 32), floatBytes, blocks);
        if (!Report("converted (44100 Hz stereo float)", converted, blocks, floatBytes)) rc = 1;
        const ULONG left = tavel_test::ReleaseLast(c);
        if (left != 0) {
            std::printf("intake: last Release returned %lu\n", left);
            rc = 1;
        }
    }
    ::CoUninitialize();
    ExitNow(rc);
}
