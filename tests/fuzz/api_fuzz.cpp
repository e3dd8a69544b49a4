/*
 * Drives one control with random calls drawn from a seed and records each answer that breaks an
 * expectation. Run starts the host threads, and each thread loops through OneCall, which picks an
 * operation by weight, makes it and checks the result, or runs a probe under the object lock. The
 * event sinks enter the same OneCall from the control's own events, so both sides share one core
 * with the object pool, the counters and the failure list. The sinks hold that core too and may
 * outlive the engine. Once the host has released the control, ControlReleased must be called, and
 * no Run may follow.
 */
#include "fuzz/api_fuzz.h"

#include <mmreg.h>
#include <oleauto.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>

#include <olectl.h>

#include "support/heap_event_sink.h"
#include "control/errors.h"
#include "support/test_media.h"

namespace fuzz {
namespace {

constexpr HRESULT kHrUnexpected = tavel::kHrUnexpected;
constexpr HRESULT kHrBusy = tavel::kHrBusy;
constexpr HRESULT kHrMemory = tavel::kHrMemory;
constexpr HRESULT kHrOutputDriver = tavel::kHrOutputDriver;
constexpr long kFailuresKept = 40;
constexpr DWORD kAdvising = 0x80000000u;  // a cookie slot being filled

// The three sub-formats differ in the first field alone, which holds the format tag: 1 for PCM, 3
// for float, 2 for ADPCM. The rest is the common tail that turns a tag into a sub-format GUID.
const GUID kSubPcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID kSubFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID kSubAdpcm = {0x00000002, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// Takes the pointer by reference and nulls it, so a second call on the same variable does nothing
// and a null one is accepted.
template <class T>
void SafeRelease(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

bool OneOf(HRESULT hr, std::initializer_list<HRESULT> codes) {
    for (HRESULT c : codes)
        if (hr == c) return true;
    return false;
}

// A format record built field by field (no derived field is trusted).
struct Record {
    // Room for the longest record built here: 18 bytes of WAVEFORMATEX and the 162 extra bytes
    // that BlockFormats gives one of its records, 180 in all. The rest stays zero for shorter
    // records.
    BYTE bytes[180] = {};
};
// Derives the block size and the byte rate from the other values. Bits are rounded up to whole
// bytes per channel: 2 channels of 16 bits give a block of 4 and, at 44100, 176400 bytes a second;
// 2 channels of 4 bits give a block of 2. No channels give zero for both.
Record PlainRecord(WORD tag, DWORD rate, WORD channels, WORD bits) {
    Record r;
    auto* w = reinterpret_cast<WAVEFORMATEX*>(r.bytes);
    w->wFormatTag = tag;
    w->nChannels = channels;
    w->nSamplesPerSec = rate;
    w->wBitsPerSample = bits;
    w->nBlockAlign = static_cast<WORD>(channels * ((bits + 7) / 8));
    w->nAvgBytesPerSec = w->nBlockAlign * rate;
    w->cbSize = 0;
    return r;
}
// Builds the plain part first with the container size in bits, then lays the extension over the
// same bytes. valid may be less than bits, as with 20 valid bits in a 32-bit container. cbSize
// defaults to 22, the length of the full extension, and a smaller value makes the record claim
// less than it carries.
Record ExtensibleRecord(const GUID& sub, DWORD rate, WORD channels, WORD bits, WORD valid, DWORD mask,
                        WORD cbSize = 22) {
    Record r = PlainRecord(WAVE_FORMAT_EXTENSIBLE, rate, channels, bits);
    auto* e = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(r.bytes);
    e->Format.cbSize = cbSize;
    e->Samples.wValidBitsPerSample = valid;
    e->dwChannelMask = mask;
    e->SubFormat = sub;
    return r;
}

// Block formats: the usual ones, some that must be converted, and some the
// converter must refuse.
std::vector<Record> BlockFormats() {
    // The order matters for repeating a run: the pool is filled format by format with random draws
    // in between, so a format added or moved changes the blocks a given seed produces.
    std::vector<Record> f;
    f.push_back(PlainRecord(WAVE_FORMAT_PCM, 44100, 2, 16));
    f.push_back(ExtensibleRecord(kSubPcm, 44100, 2, 16, 16, 3));
    f.push_back(PlainRecord(WAVE_FORMAT_PCM, 22050, 1, 16));
    f.push_back(PlainRecord(WAVE_FORMAT_PCM, 8000, 1, 8));
    f.push_back(PlainRecord(WAVE_FORMAT_PCM, 48000, 2, 16));
    f.push_back(PlainRecord(WAVE_FORMAT_IEEE_FLOAT, 48000, 2, 32));
    f.push_back(PlainRecord(WAVE_FORMAT_IEEE_FLOAT, 44100, 1, 64));
    f.push_back(ExtensibleRecord(kSubPcm, 96000, 6, 24, 24, 0x3F));
    // The channel masks carry one bit for each channel: 0x3F has six bits set for the six channels
    // above, 0x63F has eight for the eight here.
    f.push_back(ExtensibleRecord(kSubFloat, 192000, 8, 32, 32, 0x63F));
    f.push_back(ExtensibleRecord(kSubPcm, 44100, 2, 32, 20, 3));
    f.push_back(PlainRecord(WAVE_FORMAT_PCM, 11025, 2, 8));
    f.push_back(PlainRecord(WAVE_FORMAT_PCM, 44100, 0, 16));             // no channels
    f.push_back(PlainRecord(WAVE_FORMAT_PCM, 0, 2, 16));                 // no rate
    f.push_back(PlainRecord(WAVE_FORMAT_ADPCM, 44100, 2, 4));            // foreign tag
    f.push_back(ExtensibleRecord(kSubAdpcm, 44100, 2, 16, 16, 3));       // foreign sub-format
    f.push_back(ExtensibleRecord(kSubPcm, 44100, 2, 16, 16, 3, 10));     // short extension
    f.push_back(PlainRecord(WAVE_FORMAT_PCM, 44100, 9, 16));             // too many channels
    Record odd = PlainRecord(WAVE_FORMAT_PCM, 44100, 2, 16);
    // Two channels of 16 bits need a block of 4. The byte rate keeps the value worked out from 4,
    // so the 3 disagrees with it as well.
    reinterpret_cast<WAVEFORMATEX*>(odd.bytes)->nBlockAlign = 3;          // contradicts itself
    f.push_back(odd);
    Record longExt = PlainRecord(WAVE_FORMAT_PCM, 44100, 2, 16);
    reinterpret_cast<WAVEFORMATEX*>(longExt.bytes)->cbSize = 162;
    // Starts at 18, just behind the WAVEFORMATEX, so the header stays a valid CD format and only
    // the 162 bytes announced by cbSize hold the pattern.
    for (int i = 18; i < 180; ++i) longExt.bytes[i] = static_cast<BYTE>(i * 37);
    f.push_back(longExt);
    return f;
}

// Looks at rate, channels, bits and block size, not at the tag, so extensible records in CD layout
// count as well, while the record with a block size of 3 does not. The answer picks the size limit
// of a format's blocks and marks those that SendData favours.
bool IsDirectFriendly(const Record& r) {
    const auto* w = reinterpret_cast<const WAVEFORMATEX*>(r.bytes);
    return w->nSamplesPerSec == 44100 && w->nChannels == 2 && w->wBitsPerSample == 16 && w->nBlockAlign == 4;
}

// A host's own format object that answers only IAudioFormatInfo, with fixed
// values and, if asked, one read that fails.
class InfoFormat final : public IAudioFormatInfo {
public:
    // The object starts with one reference, which belongs to whoever created it. failingRead is
    // the number of the read that fails, from 0 to 3 as used by the getters below, and -1 matches
    // none of them.
    InfoFormat(LONG rate, LONG channels, LONG bits, LONG mask, int failingRead)
        : m_rate(rate), m_channels(channels), m_bits(bits), m_mask(mask), m_failingRead(failingRead) {}
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) noexcept override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (::IsEqualIID(riid, IID_IUnknown) || ::IsEqualIID(riid, IID_IAudioFormatInfo)) {
            AddRef();
            *ppv = static_cast<IAudioFormatInfo*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() noexcept override { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }
    STDMETHOD_(ULONG, Release)() noexcept override {
        const LONG n = ::InterlockedDecrement(&m_refs);
        // The count was copied to a local first, because no member may be read once the object has
        // deleted itself. Objects of this class must therefore come from new.
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    STDMETHOD(GetChannels)(LONG* v) noexcept override { return Read(1, m_channels, v); }
    STDMETHOD(GetSampleRate)(LONG* v) noexcept override { return Read(0, m_rate, v); }
    STDMETHOD(GetBitsPerSample)(LONG* v) noexcept override { return Read(2, m_bits, v); }
    STDMETHOD(GetChannelMask)(LONG* v) noexcept override { return Read(3, m_mask, v); }

private:
    // The numbers stand for rate 0, channels 1, bits 2 and mask 3. A null pointer is answered
    // before the planned failure, and a failing read leaves the caller's value untouched.
    HRESULT Read(int which, LONG value, LONG* out) noexcept {
        if (!out) return E_POINTER;
        if (which == m_failingRead) return E_FAIL;
        *out = value;
        return S_OK;
    }
    LONG m_refs = 1;
    LONG m_rate, m_channels, m_bits, m_mask;
    int m_failingRead;
};

// A data block whose own methods call back into the control: each call to
// GetFormat, GetSize or GetBuffer first stops (or stops and restarts) it.
class CallbackBlock final : public IDataBlock {
public:
    // method names the call that acts: 0 is GetFormat, 1 GetSize, 2 GetBuffer. The control is held
    // without a reference, so the block has to be released while the control still lives;
    // SendData's caller drops it right after the call.
    CallbackBlock(IRIRevuvu2* control, int method, bool restart, LONG bytes)
        : m_control(control), m_method(method), m_restart(restart), m_bytes(static_cast<size_t>(bytes)) {
        for (size_t i = 0; i < m_bytes.size(); ++i) m_bytes[i] = static_cast<BYTE>(i * 13);
        // This inner block has no data of its own and serves just to answer GetFormat. It is
        // released by the destructor.
        m_format = tavel_test::MakeBlock(tavel_test::MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), 0);
    }
    ~CallbackBlock() {
        if (m_format) m_format->Release();
    }
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) noexcept override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (::IsEqualIID(riid, IID_IUnknown) || ::IsEqualIID(riid, IID_IDataBlock)) {
            AddRef();
            *ppv = static_cast<IDataBlock*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() noexcept override { return static_cast<ULONG>(::InterlockedIncrement(&m_refs)); }
    STDMETHOD_(ULONG, Release)() noexcept override {
        const LONG n = ::InterlockedDecrement(&m_refs);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    STDMETHOD(GetBuffer)(BYTE** out) noexcept override {
        // Acts before the answer is given, so playback changes while the control is halfway
        // through asking about the block. The buffer itself belongs to the block and stays in
        // place, because the vector is never resized.
        Act(2);
        *out = m_bytes.data();
        return S_OK;
    }
    STDMETHOD(GetSize)(LONG* out) noexcept override {
        Act(1);
        *out = static_cast<LONG>(m_bytes.size());
        return S_OK;
    }
    STDMETHOD(GetFormat)(IUnknown** out) noexcept override {
        Act(0);
        // The format of a plain 44.1 kHz stereo 16-bit block.
        return m_format->GetFormat(out);
    }

private:
    // Runs on the thread that called the block, inside the control's own SendData. It acts on each
    // call of the chosen method, not just the first, and ignores both results: what is tested is
    // how the outer call ends, which the SendData case checks.
    void Act(int method) {
        if (method != m_method) return;
        m_control->StopPlay();
        if (m_restart) m_control->StartPlay();
    }
    LONG m_refs = 1;
    IRIRevuvu2* m_control;
    int m_method;
    bool m_restart;
    std::vector<BYTE> m_bytes;
    tavel_test::TestBlock* m_format = nullptr;
};


}  // namespace

// ------------------------------------------------------------------ object pool
struct ApiFuzzer::Pool {
    // The pool owns one reference to each object and gives it back in its destructor. After the
    // core's constructor the lists no longer change, so the threads and sinks read them without a
    // lock.
    std::vector<IUnknown*> blocks;         // the media library's own data blocks
    // Runs parallel to blocks: entry i tells whether block i is in the direct layout, so the two
    // lists must grow together.
    std::vector<bool> blockDirect;         // in the default play format
    std::vector<IUnknown*> hostBlocks;     // host-made blocks, odd but honest
    std::vector<IUnknown*> formats;        // the media library's format objects
    IUnknown* notABlock = nullptr;         // answers neither IDataBlock nor IAudioFormatInfo
    ~Pool() {
        for (auto* p : blocks) p->Release();
        for (auto* p : hostBlocks) p->Release();
        for (auto* p : formats) p->Release();
        SafeRelease(notABlock);
    }
};

// ------------------------------------------------------------------ the shared part
class ApiFuzzer::Core {
public:
    // Builds the object pool.
    Core(IRIRevuvu2* control, const Options& options, Hooks hooks);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // One random call, also used by the sinks (from the dispatcher thread).
    void OneCall(Rng& rng, CallSlot& slot, bool fromSink);
    // Records a violated expectation (kept up to a limit, counted always).
    void Fail(const CallSlot& slot, const std::string& what);
    // Advise and Unadvise of a sink drawn from the engine's, from a host thread.
    void AdviseSome(Rng& rng, CallSlot& slot);
    void UnadviseSome(Rng& rng, CallSlot& slot);
    std::vector<std::string> Failures() const;
    std::string Summary() const;

    // Uncounted, as a host's handler holds it: a sink is called only by the
    // control, so while it is called the control is there.
    IRIRevuvu2* const m_control;
    // A copy made at construction and const from then on, so host threads and sinks can read it
    // without a lock.
    const Options m_options;
    const Hooks m_hooks;
    // Read once in the constructor, before any sink or host thread exists. Later calls compare
    // against it: the device count must not change during a run, and it bounds the valid device
    // indexes.
    LONG m_deviceCount = 0;
    // The control's own point, used uncounted as its member; null once the
    // host has released the control.
    std::atomic<IConnectionPoint*> m_point{nullptr};
    // Filled by the constructor and only read afterwards. It goes with the core, so its objects
    // stay as long as any sink still holds the core.
    std::unique_ptr<Pool> m_pool;
    // The engine's own reference to each of its sinks. Only the host's calls
    // draw from it (a sink's call never advises or unadvises), and the engine
    // empties it as it ends.
    std::vector<FuzzSink*> m_sinks;
    Counts m_counts;
    // While this is set, a sink still counts its events and checks their DISPID but makes no call
    // into the control, and AdviseSome connects nothing.
    std::atomic<bool> m_quiet{false};
    // Shared rather than a plain member, because the sinks hold it on their own and count
    // themselves out after they have let go of the core, which may be gone by then.
    const std::shared_ptr<SinkCensus> m_census = std::make_shared<SinkCensus>();

private:
    // Guards the list of texts only; the counters need no lock. It is mutable so that the const
    // Failures can take it.
    mutable std::mutex m_failMutex;
    std::vector<std::string> m_failures;
};

// ------------------------------------------------------------------ sinks
enum class SinkKind { Counter, CallBack, Unadviser, Restarter, Dropper };

// A sink shares the engine's core: whatever its Invoke touches lives as long
// as the sink, however long the control holds it after the engine has gone.
class FuzzSink final : public tavel_test::HeapEventSink<FuzzSink, _IRIRevuvu2Events, &DIID__IRIRevuvu2Events> {
public:
    using Core = ApiFuzzer::Core;
    // The initialisers run in the order the members are declared, and that order carries weight.
    // The census is taken from the parameter before the parameter is moved away; from then on only
    // m_core may be used, as the random source and the slot do. The id gives each sink its own
    // random sequence, apart from the one that built the pool.
    FuzzSink(std::shared_ptr<Core> core, SinkKind kind, int id)
        : m_counted(core->m_census),
          m_core(std::move(core)),
          m_kind(kind),
          m_rng(SubSeed(m_core->m_options.seed, 1000 + id)),
          m_slot((m_core->m_options.label + Name(kind, id)).c_str()) {}

    // The kind is the index into the names, so the list must keep the order of SinkKind. Id 3 with
    // the unadviser kind gives "sink 3 (unadviser)".
    static std::string Name(SinkKind kind, int id) {
        static const char* names[] = {"counter", "call-back", "unadviser", "restarter", "dropper"};
        return std::string("sink ") + std::to_string(id) + " (" + names[static_cast<int>(kind)] + ")";
    }

    STDMETHOD(Invoke)(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) noexcept override {
        Core& owner = *m_core;
        ++owner.m_counts.events;
        // A count rather than a flag, since one Invoke can start while another is still running on
        // the same sink. The small guard takes it back on each way out, including the early return
        // when quiet.
        ++m_inInvoke;
        struct Leave {
            std::atomic<int>& n;
            ~Leave() { --n; }
        } leave{m_inInvoke};
        // Checked before the quiet test, so an event with a wrong DISPID is reported even while
        // the sinks are being silenced.
        if (dispid < DISPID_ONTIMER || dispid > DISPID_ONSTOPPLAY) owner.Fail(m_slot, "event with DISPID " + std::to_string(dispid));
        // Must come after the busy count was raised. Quiesce sets the flag first and then looks at
        // the counts, so a handler is either seen as busy there or sees the flag here and makes no
        // call.
        if (owner.m_quiet.load()) return S_OK;
        const Options& o = owner.m_options;
        switch (m_kind) {
            case SinkKind::Counter: break;
            case SinkKind::CallBack:
                // With the option off no random number is drawn, so the same seed gives other
                // sequences under other options.
                if (o.sinksCallBack && m_rng.Chance(50)) owner.OneCall(m_rng, m_slot, true);
                break;
            case SinkKind::Unadviser:
                if (o.sinksUnadvise && m_rng.Chance(20)) UnadviseSelf();
                break;
            case SinkKind::Restarter:
                if (o.sinksRestart && m_rng.Chance(o.restartPercent)) {
                    IRIRevuvu2* c = owner.m_control;
                    // One gate covers the stop and the start together. If it does not answer ok,
                    // neither call is made and the event counts as no restart.
                    DeviceGate gate(o.deviceGate, true);
                    if (!gate.ok()) break;
                    {
                        // The inner block ends this call's InCall before the one for StartPlay
                        // begins, so the slot holds one call at a time.
                        InCall call(m_slot);
                        m_slot.Begin("[sink] StopPlay() for a restart");
                        const HRESULT hr = c->StopPlay();
                        if (hr != S_OK) owner.Fail(m_slot, "StopPlay gave " + HrText(hr));
                    }
                    InCall call(m_slot);
                    m_slot.Begin("[sink] StartPlay() for a restart");
                    const HRESULT hr = c->StartPlay();
                    // The start may be refused by either of two codes, for instance when another
                    // thread has started playback since the stop. The stop above has no such
                    // excuse and must give S_OK.
                    if (!OneOf(hr, {S_OK, kHrUnexpected, kHrBusy})) owner.Fail(m_slot, "StartPlay gave " + HrText(hr));
                    if (hr == kHrUnexpected) ++owner.m_counts.startUnexpected;
                    // Counts attempts: a restart whose StartPlay was refused is included.
                    ++owner.m_counts.restarts;
                }
                break;
            case SinkKind::Dropper:
                // Two events in a hundred try it. After the first drop the state is no longer 0,
                // so later tries return without touching the control.
                if (o.sinksDropReference && m_rng.Chance(2)) DropReference(false);
                break;
        }
        return S_OK;
    }

    // The sink's counted reference to the control: taken at set-up, dropped
    // by the sink at a random event or by the host when it quiesces.
    void HoldReference() {
        // The reference is taken before the state says it is held; the other order would let an
        // event drop a reference that does not exist yet.
        m_core->m_control->AddRef();
        m_refState.store(0);
    }
    // The state goes from 0 held over 1 to 2 not held, and whoever wins the step from 0 to 1 does
    // the one Release. A sink that loses returns at once. The host that loses waits for 2, which
    // is already there if no reference was ever taken, so this may be called again at any time.
    void DropReference(bool byHost) {
        int expected = 0;
        if (!m_refState.compare_exchange_strong(expected, 1)) {
            // Someone else is dropping it; the host waits until that is done,
            // so its own release never races this one.
            if (byHost)
                while (m_refState.load() != 2) ::Sleep(1);
            return;
        }
        InCall call(m_slot);
        m_slot.Begin("%s Release() of the sink's reference", byHost ? "[host]" : "[sink]");
        // The host still has its own reference here, so the count that remains must be above zero.
        const ULONG left = m_core->m_control->Release();
        if (left == 0) m_core->Fail(m_slot, "the sink's Release was the last while the host still held one");
        ++m_core->m_counts.referenceDrops;
        // Stored last, after the Release has returned and its result was checked. A host waiting
        // in its own DropReference goes on to release the control as soon as it sees this value.
        m_refState.store(2);
    }

    // Called from inside the sink's own event, so the control has to cope with a connection that
    // disappears while it is being fired.
    void UnadviseSelf() {
        DWORD cookie = cookieSlot.load();
        if (cookie == 0 || cookie == kAdvising) return;
        // The exchange claims the cookie: of this sink and a host thread that want to unadvise it,
        // just one gets through, so no cookie is given back twice. The slot is empty before
        // Unadvise runs, and a host thread may connect the sink again meanwhile.
        if (!cookieSlot.compare_exchange_strong(cookie, 0)) return;
        // Null once the host has let go of the control, or when the control offered no connection
        // point at all.
        IConnectionPoint* point = m_core->m_point.load();
        if (!point) return;
        InCall call(m_slot);
        m_slot.Begin("[sink] Unadvise(%lu) of itself", static_cast<unsigned long>(cookie));
        const HRESULT hr = point->Unadvise(cookie);
        if (hr != S_OK) m_core->Fail(m_slot, "Unadvise of itself gave " + HrText(hr));
        ++m_core->m_counts.unadvises;
    }

    // Holds 0 while the sink is not connected, kAdvising while a host thread is inside Advise for
    // it, and otherwise the cookie to unadvise with. Changes that claim the slot go through an
    // atomic exchange, so that two threads do not act on one cookie.
    std::atomic<DWORD> cookieSlot{0};
    // True while at least one Invoke is running on any thread. The answer can be out of date at
    // once unless the quiet flag was set before.
    bool Busy() const { return m_inInvoke.load() != 0; }

private:
    friend class tavel_test::HeapEventSink<FuzzSink, _IRIRevuvu2Events, &DIID__IRIRevuvu2Events>;
    // Private, so a sink cannot sit on the stack or be deleted directly; only the base class named
    // as friend can end it.
    ~FuzzSink() = default;

    // Counts the sink in its census from first to last: declared first, so
    // it is the last member to go, after the sink has let go of the core.
    struct Counted {
        explicit Counted(std::shared_ptr<SinkCensus> c) : census(std::move(c)) { ++census->live; }
        ~Counted() { --census->live; }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
        // The sink's own share of the census, which keeps it valid for the count down above even
        // when the core has already gone.
        const std::shared_ptr<SinkCensus> census;
    } m_counted;
    std::shared_ptr<Core> m_core;
    std::atomic<int> m_inInvoke{0};
    SinkKind m_kind;
    Rng m_rng;
    CallSlot m_slot;
    std::atomic<int> m_refState{2};  // 0 held, 1 being dropped, 2 not held
};

// ------------------------------------------------------------------ set-up
ApiFuzzer::Core::Core(IRIRevuvu2* control, const Options& options, Hooks hooks)
    : m_control(control), m_options(options), m_hooks(std::move(hooks)), m_pool(new Pool) {
    // Fixes the device count before any other call, so later answers are compared with the first
    // one.
    m_control->get_DevicesCount(&m_deviceCount);
    // A sequence of its own for the set-up, so the pool depends on the seed and the size options
    // and not on how many threads or calls follow.
    Rng rng(SubSeed(options.seed, 999));

    // The media library's blocks, made through one class object.
    IClassFactory* factory = nullptr;
    ::CoGetClassObject(kClsidDataBlock, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                       reinterpret_cast<void**>(&factory));
    const std::vector<Record> formats = BlockFormats();
    // Many sizes are no whole number of frames. In a format of 4 bytes a frame, 4099 is 1024
    // frames and 3 bytes left over, and 1, 2 and 3 are less than one frame.
    static const LONG sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 63, 64, 333, 1024, 4096, 4099, 16384, 65536};
    // Without the class object the loop does not run and the pool has no library blocks; SendData
    // then passes null in their place.
    for (size_t f = 0; factory && f < formats.size(); ++f) {
        const bool direct = IsDirectFriendly(formats[f]);
        const LONG limit = direct ? options.maxDirectBlockBytes : options.maxConvertedBlockBytes;
        for (LONG size : sizes) {
            if (size > limit) continue;
            // Leaves out about two in five of the blocks that must be converted, while direct ones
            // within the limit are all kept. The draw comes from the set-up sequence, so the
            // choice repeats with the seed.
            if (!direct && rng.Chance(40)) continue;
            IDataBlockWriter* writer = nullptr;
            if (FAILED(factory->CreateInstance(nullptr, IID_IDataBlockWriter, reinterpret_cast<void**>(&writer))) ||
                !writer)
                continue;
            Record r = formats[f];
            writer->SetWaveFormat(r.bytes);  // a record the library refuses leaves its default
            std::vector<BYTE> bytes(static_cast<size_t>(size));
            // Noise, which in float formats includes NaNs and infinities.
            for (auto& b : bytes) b = static_cast<BYTE>(rng.Next());
            // An empty block is given null with size 0, because the data pointer of an empty
            // vector points at nothing that may be read.
            writer->SetData(size ? bytes.data() : nullptr, size);
            IUnknown* unk = nullptr;
            // The pool's reference is taken before the writer's is dropped, so the block does not
            // go away in between.
            writer->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk));
            writer->Release();
            if (!unk) continue;
            m_pool->blocks.push_back(unk);
            // Pushed together with the block above and after the last continue, which keeps both
            // lists at the same length and index.
            m_pool->blockDirect.push_back(direct);
        }
    }
    SafeRelease(factory);

    // Host blocks: no format, a format object that is no format, a null
    // buffer behind a size, an honest block of our own making.
    using tavel_test::MakeBlock;
    using tavel_test::MakeFormat;
    {
        auto* b = MakeBlock(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), 400);
        // The block owns its format, so the reference is given back before the field is emptied or
        // replaced; otherwise the old format would leak.
        b->format->Release();
        b->format = nullptr;
        m_pool->hostBlocks.push_back(static_cast<IDataBlock*>(b));
    }
    {
        auto* b = MakeBlock(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), 400);
        b->format->Release();
        // A data block stands where the format belongs. Its reference passes to the outer block.
        b->format = static_cast<IDataBlock*>(MakeBlock(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), 4));
        m_pool->hostBlocks.push_back(static_cast<IDataBlock*>(b));
    }
    {
        auto* b = MakeBlock(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), 0);
        b->sizeOverride = 4096;
        m_pool->hostBlocks.push_back(static_cast<IDataBlock*>(b));
    }
    // In frames of 4 bytes these are one frame, one and a half, 1000 frames, and 4410 frames,
    // which is 100 ms at 44100.
    for (LONG size : {4L, 6L, 4000L, 17640L})
        m_pool->hostBlocks.push_back(static_cast<IDataBlock*>(MakeBlock(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16),
                                                                        static_cast<size_t>(size))));
    {
        // A format object (IAudioFormat only): neither a block nor IAudioFormatInfo.
        tavel::CComObject<tavel_test::TestFormat>* f = nullptr;
        tavel::CreateComObject(&f);
        f->record = MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);
        m_pool->notABlock = static_cast<IAudioFormat*>(f);
    }

    // The media library's format objects for audioFormat.
    static const DWORD rates[] = {8000, 11025, 22050, 44100, 48000};
    // Rates are taken in turn and wrap at the sixth, channels alternate between 1 and 2, and the
    // first three are 16-bit, the others 8-bit. So the first is 8000 Hz mono 16-bit and the last
    // 8000 Hz stereo 8-bit.
    for (int i = 0; i < 6; ++i) {
        IAudioFormat* af = nullptr;
        if (FAILED(::CoCreateInstance(kClsidAudioFormat, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioFormat,
                                      reinterpret_cast<void**>(&af))) ||
            !af)
            continue;
        Record r = PlainRecord(WAVE_FORMAT_PCM, rates[i % 5], static_cast<WORD>(1 + i % 2), i < 3 ? 16 : 8);
        af->SetWaveFormat(r.bytes);
        // The reference from CoCreateInstance goes to the pool. A format that could not be made
        // was skipped, so the list may be shorter than six, or empty.
        m_pool->formats.push_back(af);
    }
}

ApiFuzzer::ApiFuzzer(IRIRevuvu2* control, const Options& options, Hooks hooks)
    : m_core(std::make_shared<Core>(control, options, std::move(hooks))) {
    Core& core = *m_core;
    // The sinks: two counters, two that call back, an unadviser, a restarter
    // and one that holds a counted reference.
    const SinkKind kinds[] = {SinkKind::Counter, SinkKind::CallBack, SinkKind::CallBack, SinkKind::Unadviser,
                              SinkKind::Restarter, SinkKind::Dropper, SinkKind::Restarter};
    // If the control has no container or no such point, point stays null: no sink is connected,
    // and the later Advise and Unadvise calls see the null and do nothing.
    IConnectionPointContainer* container = nullptr;
    IConnectionPoint* point = nullptr;
    core.m_control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (container) {
        container->FindConnectionPoint(DIID__IRIRevuvu2Events, &point);
        container->Release();
    }
    core.m_point.store(point);
    int id = 0;
    // The list keeps the order of kinds, so a sink's index is its id. The Dropper is the sixth
    // entry, index 5, and both this constructor and Disconnect reach it by that number; a change
    // to kinds has to keep it there.
    for (SinkKind kind : kinds) core.m_sinks.push_back(new FuzzSink(m_core, kind, id++));
    for (FuzzSink* s : core.m_sinks) {
        if (point) {
            DWORD cookie = 0;
            // A refused Advise leaves the slot at 0, so AdviseSome can try the sink again later.
            if (point->Advise(s, &cookie) == S_OK) s->cookieSlot.store(cookie);
        }
    }
    // The point's count is the control's own, which a release must find
    // untouched: the point is used uncounted, as the control's member, for as
    // long as the control lives.
    if (point) point->Release();
    // Only this sink ever holds a counted reference. With the option off its state stays at not
    // held, and each later drop returns at once.
    if (core.m_options.sinksDropReference) core.m_sinks[5]->HoldReference();
}

ApiFuzzer::~ApiFuzzer() {
    // Nothing is waited for here. A firing that took a sink before its
    // Unadvise still calls it, and a control released with its sinks
    // connected holds them until it is destroyed; each sink keeps the core,
    // and frees itself with its last reference.
    m_core->m_quiet.store(true);
    // Comes before the list is emptied, since it walks that list. After ControlReleased the slots
    // are 0 and the point is null, so it unadvises nothing.
    Disconnect();
    std::vector<FuzzSink*> sinks;
    // The core lists the sinks and each sink holds the core, so they would keep each other alive
    // for good if the list were not emptied here. Swapping first means the list is already empty
    // when the releases begin to free sinks.
    sinks.swap(m_core->m_sinks);
    for (FuzzSink* s : sinks) s->Release();
}

void ApiFuzzer::Disconnect() {
    Core& core = *m_core;
    IConnectionPoint* point = core.m_point.load();
    for (FuzzSink* s : core.m_sinks) {
        DWORD cookie = s->cookieSlot.exchange(0);
        while (cookie == kAdvising) {  // an Advise in flight: wait for its cookie
            ::Sleep(1);
            cookie = s->cookieSlot.exchange(0);
        }
        if (cookie && point) point->Unadvise(cookie);
    }
    // The host's side of the drop: it returns only when the Dropper's reference is gone, whoever
    // released it. A second Disconnect finds the state at 2 and does nothing more.
    if (!core.m_sinks.empty()) core.m_sinks[5]->DropReference(true);
}

void ApiFuzzer::Quiesce() {
    // Set before the wait, so handlers that begin from now on make no calls and the busy counts
    // can run down. It stays set afterwards until SetQuiet clears it.
    m_core->m_quiet.store(true);
    // A handler already under way finishes first: it may hold a reference
    // of the control's own (SendData keeps the control alive meanwhile).
    for (int i = 0; i < 1000 && !SinksIdle(); ++i) ::Sleep(1);
    // Reached after at most 1000 sleeps of about a millisecond each, even if a sink is still busy
    // then.
    Disconnect();
}

bool ApiFuzzer::SinksIdle() const {
    for (const FuzzSink* s : m_core->m_sinks)
        if (s->Busy()) return false;
    return true;
}

// For the host to call once it has given up its reference. The control pointer in the core is not
// cleared, so no further calls may be started through this engine.
void ApiFuzzer::ControlReleased() {
    // The control let go of its sinks as it went, or will as it goes:
    // nothing to unadvise.
    m_core->m_quiet.store(true);
    for (FuzzSink* s : m_core->m_sinks) s->cookieSlot.store(0);
    // The point was used uncounted as a member of the control, so its pointer must not be kept
    // beyond the control's life.
    m_core->m_point.store(nullptr);
}

// Clearing the flag lets connected sinks call back again, but does not reconnect any that Quiesce
// has unadvised.
void ApiFuzzer::SetQuiet(bool quiet) { m_core->m_quiet.store(quiet); }
const Counts& ApiFuzzer::counts() const { return m_core->m_counts; }
Counts& ApiFuzzer::counts() { return m_core->m_counts; }
std::vector<std::string> ApiFuzzer::Failures() const { return m_core->Failures(); }
std::string ApiFuzzer::Summary() const { return m_core->Summary(); }
IRIRevuvu2* ApiFuzzer::control() const { return m_core->m_control; }
const Options& ApiFuzzer::options() const { return m_core->m_options; }
// The caller gets a share of its own and can go on reading how many sinks are alive after the
// engine has been destroyed.
std::shared_ptr<const SinkCensus> ApiFuzzer::Census() const { return m_core->m_census; }

// ------------------------------------------------------------------ running
struct ThreadArg {
    // Lives in Run's vector and is only borrowed by the thread, which is why Run waits for the
    // threads before it returns.
    ApiFuzzer* self;
    int index;
    long calls;
};

// COM is entered on the thread before its first call and left after its last, as each thread must
// do for itself.
DWORD WINAPI ApiFuzzer::ThreadProc(void* p) {
    auto* arg = static_cast<ThreadArg*>(p);
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    arg->self->ThreadCalls(arg->index, arg->calls);
    ::CoUninitialize();
    return 0;
}

void ApiFuzzer::ThreadCalls(int index, long calls) {
    // Each run of each thread a sequence of its own, from the seed alone.
    const Options& o = m_core->m_options;
    // Gives each run and thread a number of its own: run 0, thread 2 is 3 and run 1, thread 0 is
    // 65. Numbers of neighbouring runs stay apart as long as there are no more than 64 threads.
    Rng rng(SubSeed(o.seed, static_cast<uint64_t>(m_runs.load()) * 64 + static_cast<uint64_t>(index) + 1));
    // One slot for the whole run of the thread, so a failure text can name the thread and the call
    // it was in.
    CallSlot slot((o.label + "host thread " + std::to_string(index)).c_str());
    for (long i = 0; i < calls; ++i) m_core->OneCall(rng, slot, false);
}

void ApiFuzzer::Run() {
    const Options& o = m_core->m_options;
    // Zero or a negative thread count is taken as one.
    const int n = o.threads < 1 ? 1 : o.threads;
    // Raises the run number on each way out, after the threads have finished, so all threads of
    // one run read the same number.
    struct NextRun {
        std::atomic<long>& runs;
        ~NextRun() { ++runs; }
    } next{m_runs};
    // With one thread the calls are made on the caller's own thread, which must have COM ready
    // itself; no thread is made, and the sequence is that of index 0.
    if (n == 1) {
        ThreadCalls(0, o.calls);
        return;
    }
    // Sized before the first thread starts and never grown, because each thread holds a pointer to
    // its entry. The single wait below takes at most 64 handles, so n must not exceed that.
    std::vector<ThreadArg> args(static_cast<size_t>(n));
    std::vector<HANDLE> threads;
    for (int i = 0; i < n; ++i) {
        // The division drops the remainder: 1000 calls on 3 threads are 333 each, 999 in all.
        args[static_cast<size_t>(i)] = {this, i, o.calls / n};
        HANDLE t = ::CreateThread(nullptr, 0, &ThreadProc, &args[static_cast<size_t>(i)], 0, nullptr);
        if (t) threads.push_back(t);
    }
    ::WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
    for (HANDLE t : threads) ::CloseHandle(t);
}

// Connects a random sink that is not connected now. Sinks do not call this themselves: the sink
// list belongs to the host side and is emptied when the engine ends.
void ApiFuzzer::Core::AdviseSome(Rng& rng, CallSlot& slot) {
    IConnectionPoint* point = m_point.load();
    if (!point || m_quiet.load()) return;
    FuzzSink& s = *m_sinks[rng.Below(static_cast<uint32_t>(m_sinks.size()))];
    DWORD expected = 0;
    // Claims the empty slot, so two threads cannot advise the same sink at once. A sink that is
    // connected or being connected is left alone and the call ends without a check.
    if (!s.cookieSlot.compare_exchange_strong(expected, kAdvising)) return;
    InCall call(slot);
    slot.Begin("Advise(sink)");
    DWORD cookie = 0;
    const HRESULT hr = point->Advise(&s, &cookie);
    // Both values have a meaning in the slot, no connection and connection in progress, so a real
    // cookie must be neither.
    if (hr == S_OK && (cookie == 0 || cookie == kAdvising)) Fail(slot, "Advise gave cookie " + std::to_string(cookie));
    if (hr != S_OK && hr != CONNECT_E_ADVISELIMIT) Fail(slot, "Advise gave " + HrText(hr));
    // The marker has to be replaced whatever Advise answered; if it stayed, nobody could connect
    // or unadvise this sink again.
    s.cookieSlot.store(hr == S_OK ? cookie : 0);
}

void ApiFuzzer::Core::UnadviseSome(Rng& rng, CallSlot& slot) {
    IConnectionPoint* point = m_point.load();
    if (!point) return;
    FuzzSink& s = *m_sinks[rng.Below(static_cast<uint32_t>(m_sinks.size()))];
    DWORD cookie = s.cookieSlot.load();
    // If the sink is not connected, is just being connected, or another thread takes the cookie
    // first, the call turns into a test with a made-up cookie instead.
    if (cookie == 0 || cookie == kAdvising || !s.cookieSlot.compare_exchange_strong(cookie, 0)) {
        // Not connected: an unknown cookie must be refused.
        InCall call(slot);
        // Between 100000 and 100999. The check below relies on the control giving out no cookie in
        // that range.
        const DWORD bogus = 100000u + rng.Below(1000);
        slot.Begin("Unadvise(%lu) unknown", static_cast<unsigned long>(bogus));
        const HRESULT hr = point->Unadvise(bogus);
        if (hr != CONNECT_E_NOCONNECTION) Fail(slot, "Unadvise of an unknown cookie gave " + HrText(hr));
        return;
    }
    InCall call(slot);
    slot.Begin("Unadvise(%lu)", static_cast<unsigned long>(cookie));
    // The slot was emptied by the exchange above, so this thread alone owns the cookie and S_OK is
    // the one right answer.
    const HRESULT hr = point->Unadvise(cookie);
    if (hr != S_OK) Fail(slot, "Unadvise gave " + HrText(hr));
}

// ------------------------------------------------------------------ one call
namespace {

// The values index kWeights and the profile arrays, so a new operation needs its weight at the
// same place and goes before kOpCount, and there may be at most 64 of them.
enum Op {
    kGetWindowHandle, kPutWindowHandle, kGetDevicesCount, kGetDeviceName, kGetCurentDevice, kPutCurentDevice,
    kGetAudioFormat, kPutAudioFormat, kIsStarted, kStartPlay, kStopPlay, kSendData, kGetVolume, kPutVolume,
    kGetBalance, kPutBalance, kGetLevelDynamicRange, kPutLevelDynamicRange, kGetLevelTimeRange,
    kPutLevelTimeRange, kGetChannelLevel, kGetSampleRate, kGetChannels, kGetSampleSize, kGetDSBufferSize,
    kPutDSBufferSize, kGetCurrentSample, kGetCurrentTime, kGetBufferDuration, kGetSamplesSend,
    kGetRequestInterval, kPutRequestInterval, kGetRequestEnabled, kPutRequestEnabled, kSetParam, kGetParam,
    kDSRequest, kDSNotify, kProbe, kPlatformTick, kAdvise, kUnadvise, kOpCount
};

// Relative weights: playback drivers and data more often than plain getters.
const int kWeights[kOpCount] = {
    2, 2, 1, 2, 1, 2,   // window, devices
    2, 3, 2, 6, 4, 14,  // format, started, start, stop, send
    2, 2, 2, 2, 1, 1, 1, 1, 1,  // volume, balance, levels, channel level
    1, 1, 1, 1, 3,              // format reads, buffer size
    3, 2, 2, 2,                 // positions
    1, 3, 1, 2,                 // request settings
    3, 3,                       // params
    6, 6,                       // DSRequest, DSNotify
    8, 10,                      // probes, platform ticks
    2, 2,                       // advise, unadvise
};

// Draws a number below the sum of the weights and walks the list, taking off each weight until the
// rest fits. A draw of 4 passes the first two weights of 2, leaves 0 and lands on the third entry,
// kGetDevicesCount.
int PickOp(Rng& rng) {
    static const int total = [] {
        int t = 0;
        for (int w : kWeights) t += w;
        return t;
    }();
    int r = static_cast<int>(rng.Below(static_cast<uint32_t>(total)));
    for (int i = 0; i < kOpCount; ++i) {
        if (r < kWeights[i]) return i;
        r -= kWeights[i];
    }
    // Not reached, as the draw is below the sum and the loop has returned by then.
    return kIsStarted;
}

// Values that appear twice, 10 and 50, come up twice as often. Short intervals let timer events
// arrive in a short run, and 0 tests the edge.
LONG ShortInterval(Rng& rng) {
    static const LONG v[] = {1, 2, 5, 10, 10, 20, 50, 50, 100, 200, 0};
    return rng.Pick(v);
}

// The values crowd around 10, the smallest size the control reports back. About three in ten draws
// are plain ones from 10 to 3009. The huge values come only when wild is set, then for a fifth of
// the draws.
LONG BufferMs(Rng& rng, bool wild) {
    static const LONG v[] = {INT_MIN, -1, 0, 1, 9, 10, 11, 23, 50, 92, 100, 250, 512, 1000, 2000, 5000, 100000};
    static const LONG huge[] = {1000000, 24000000, 100000000, INT_MAX / 1000, INT_MAX - 1, INT_MAX};
    if (wild && rng.Chance(20)) return rng.Pick(huge);
    return rng.Chance(70) ? rng.Pick(v) : static_cast<LONG>(10 + rng.Below(3000));
}

// Not-a-number, both infinities, negative zero, values near the limits of the range and the
// smallest one above zero, with 0.5 as an ordinary value among them.
double NastyDouble(Rng& rng) {
    const double v[] = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::infinity(), -0.0, 1e308, -1e308, 4.9e-324, 0.5};
    return rng.Pick(v);
}

// The caller frees the result with SysFreeString, which accepts the null that case 0 returns. A
// null BSTR and an empty one mean the same to COM, so both are tried.
BSTR MakeName(Rng& rng) {
    switch (rng.Below(6)) {
        case 0: return nullptr;
        case 1: return ::SysAllocString(L"");
        case 2: return ::SysAllocString(L"Volume");
        case 3: return ::SysAllocStringByteLen("abc", 3);  // an odd byte length
        case 4: return ::SysAllocStringLen(L"a\0b\0c", 5);
        // Zeros inside the string: its length is 5, but code that stops at the first zero sees one
        // character.
        default: {
            std::wstring s(2000 + rng.Below(8000), L'x');
            return ::SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
        }
    }
}

// A VARIANT of some type a host might pass; what must be freed is noted.
struct OddVariant {
    // Two of the variants point at the members below in this same struct, so the struct must not
    // be copied or moved between MakeVariant and the call.
    VARIANT v;
    LONG byrefTarget = 7;
    VARIANT byrefVariant;
    bool clear = true;  // VariantClear it afterwards
    std::string text;
};

// object is only borrowed. What the variant then owns is freed by FreeVariant, and the cases that
// set clear to false hold nothing to free.
void MakeVariant(Rng& rng, OddVariant& o, IUnknown* object) {
    ::VariantInit(&o.v);
    ::VariantInit(&o.byrefVariant);
    switch (rng.Below(20)) {
        case 0: o.text = "VT_EMPTY"; break;
        case 1: V_VT(&o.v) = VT_NULL; o.text = "VT_NULL"; break;
        case 2: V_VT(&o.v) = VT_I4; V_I4(&o.v) = rng.Extreme(); o.text = "VT_I4"; break;
        case 3: V_VT(&o.v) = VT_R8; V_R8(&o.v) = NastyDouble(rng); o.text = "VT_R8 nasty"; break;
        case 4: V_VT(&o.v) = VT_R4; V_R4(&o.v) = std::numeric_limits<float>::quiet_NaN(); o.text = "VT_R4 NaN"; break;
        case 5: V_VT(&o.v) = VT_BSTR; V_BSTR(&o.v) = MakeName(rng); o.text = "VT_BSTR"; break;
        // Neither VARIANT_TRUE nor VARIANT_FALSE, as a careless host might pass.
        case 6: V_VT(&o.v) = VT_BOOL; V_BOOL(&o.v) = 5; o.text = "VT_BOOL 5"; break;
        case 7: V_VT(&o.v) = VT_DATE; V_DATE(&o.v) = NastyDouble(rng); o.text = "VT_DATE nasty"; break;
        case 8:
            V_VT(&o.v) = VT_UNKNOWN;
            V_UNKNOWN(&o.v) = rng.Chance(50) ? object : nullptr;
            // VariantClear will release the object, so the variant needs a reference of its own;
            // without it the pool's would be used up.
            if (V_UNKNOWN(&o.v)) V_UNKNOWN(&o.v)->AddRef();
            o.text = "VT_UNKNOWN";
            break;
        case 9: V_VT(&o.v) = VT_DISPATCH; V_DISPATCH(&o.v) = nullptr; o.text = "VT_DISPATCH null"; break;
        case 10: {
            SAFEARRAY* sa = ::SafeArrayCreateVector(VT_I4, 0, 16);
            V_VT(&o.v) = VT_ARRAY | VT_I4;
            V_ARRAY(&o.v) = sa;
            o.text = "VT_ARRAY|VT_I4";
            break;
        }
        case 11: {
            SAFEARRAY* sa = ::SafeArrayCreateVector(VT_VARIANT, 0, 3);
            V_VT(&o.v) = VT_ARRAY | VT_VARIANT;
            V_ARRAY(&o.v) = sa;
            o.text = "VT_ARRAY|VT_VARIANT";
            break;
        }
        // Clearing a by-reference variant leaves its target alone, so the member it points at
        // needs no care.
        case 12: V_VT(&o.v) = VT_BYREF | VT_I4; V_I4REF(&o.v) = &o.byrefTarget; o.text = "VT_BYREF|VT_I4"; break;
        case 13:
            V_VT(&o.byrefVariant) = VT_I4;
            V_VT(&o.v) = VT_BYREF | VT_VARIANT;
            V_VARIANTREF(&o.v) = &o.byrefVariant;
            o.text = "VT_BYREF|VT_VARIANT";
            break;
        // This type and the next two are no complete variants that VariantClear could handle, so
        // they are left uncleared.
        case 14: V_VT(&o.v) = 0x7FFF; o.clear = false; o.text = "vt 0x7FFF"; break;
        case 15: V_VT(&o.v) = VT_VARIANT; o.clear = false; o.text = "VT_VARIANT (not by reference)"; break;
        case 16: V_VT(&o.v) = VT_RECORD; o.v.pvRecord = nullptr; o.v.pRecInfo = nullptr; o.clear = false; o.text = "VT_RECORD empty"; break;
        case 17: V_VT(&o.v) = VT_I8; V_I8(&o.v) = static_cast<LONGLONG>(rng.Next()); o.text = "VT_I8"; break;
        case 18: V_VT(&o.v) = VT_ERROR; V_ERROR(&o.v) = DISP_E_PARAMNOTFOUND; o.text = "VT_ERROR"; break;
        default: V_VT(&o.v) = VT_BSTR | VT_ARRAY; V_ARRAY(&o.v) = nullptr; o.text = "VT_ARRAY|VT_BSTR null"; break;
    }
}

// The inner byrefVariant is not cleared because it holds at most a plain VT_I4, which owns
// nothing.
void FreeVariant(OddVariant& o) {
    if (o.clear) ::VariantClear(&o.v);
}

}  // namespace

// The text is 10 characters and a closing zero, which fits the 16. The cast shows a negative
// HRESULT as its bit pattern, for example 0x80004005 for E_FAIL.
std::string HrText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// Failure codes are negative as HRESULTs, so the range is compared on the unsigned value. Both
// ends are included.
bool IsMediaLibraryCode(HRESULT hr) {
    const unsigned long u = static_cast<unsigned long>(hr);
    return u >= 0x80040A01ul && u <= 0x80040A3Ful;
}

// The text names the call the slot began last, so Begin must come before the call whose answer is
// checked. May be called from host threads and sinks at the same time.
void ApiFuzzer::Core::Fail(const CallSlot& slot, const std::string& what) {
    const long long n = ++m_counts.failures;
    std::lock_guard<std::mutex> lock(m_failMutex);
    // Beyond the fortieth failure only the counter goes on, so an expectation that breaks on each
    // call does not fill the memory. The number was drawn before the lock, so texts may be stored
    // slightly out of order.
    if (n <= kFailuresKept)
        m_failures.push_back("seed " + std::to_string(m_options.seed) + ", " + slot.Name() + ", in [" +
                             slot.LastCall() + "]: " + what);
}

// Returns a copy made under the lock, so the caller can read it while other threads still add
// failures.
std::vector<std::string> ApiFuzzer::Core::Failures() const {
    std::lock_guard<std::mutex> lock(m_failMutex);
    return m_failures;
}

// Reads the counters one after another without a lock, so the figures need not fit together
// exactly while threads or sinks are still running.
std::string ApiFuzzer::Core::Summary() const {
    std::ostringstream s;
    s << m_counts.calls.load() << " host calls, " << m_counts.sinkCalls.load() << " calls from sinks, "
      << m_counts.events.load() << " events, StartPlay " << m_counts.startOk.load() << " ok / "
      << m_counts.startFailed.load() << " refused, SendData " << m_counts.sendOk.load() << " ok / "
      << m_counts.sendFailed.load() << " failed, " << m_counts.restarts.load() << " restarts by sinks, "
      << m_counts.unadvises.load() << " self-unadvises, " << m_counts.referenceDrops.load()
      << " reference drops, " << m_counts.failures.load() << " failures";
    return s.str();
}

namespace {
// Time spent per member, for TAVEL_FUZZ_PROFILE=1.
std::atomic<long long> g_opTicks[64];
// Shared by all engines in the process and never reset, so the figures add up over all runs.
std::atomic<long long> g_opCalls[64];
// Measures from OneCall's choice of the operation to its end on any path, so waiting at a gate or
// a lock is included, and so are calls nested inside it.
struct OpTimer {
    int op;
    LARGE_INTEGER t0;
    explicit OpTimer(int o) : op(o) { ::QueryPerformanceCounter(&t0); }
    ~OpTimer() {
        LARGE_INTEGER t1;
        ::QueryPerformanceCounter(&t1);
        g_opTicks[op] += t1.QuadPart - t0.QuadPart;
        ++g_opCalls[op];
    }
};
}  // namespace

// Lists the operations that were called, by their number in Op. Ticks become milliseconds through
// the counter's frequency: 25000 ticks at 10000000 a second are 2.5 ms.
std::string ProfileText() {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    std::ostringstream s;
    for (int i = 0; i < 64; ++i)
        if (g_opCalls[i].load())
            s << "op " << i << ": " << g_opCalls[i].load() << " calls, "
              << static_cast<double>(g_opTicks[i].load()) * 1000.0 / static_cast<double>(f.QuadPart) << " ms\n";
    return s.str();
}

// Draws one operation and its arguments, notes them in the slot before the call, and checks what
// comes back. The plain cases return from inside the switch; only kProbe leaves it and goes on to
// the probes below. Other threads may change the control at any moment, so the plain cases check
// only what holds regardless of them.
void ApiFuzzer::Core::OneCall(Rng& rng, CallSlot& slot, bool fromSink) {
    IRIRevuvu2* c = m_control;
    ++(fromSink ? m_counts.sinkCalls : m_counts.calls);
    const char* who = fromSink ? "[sink] " : "";
    int op = PickOp(rng);
    // A sink must not touch the engine's sink list, which the host side empties as it ends, so
    // these two become another call.
    if (fromSink && (op == kAdvise || op == kUnadvise)) op = kDSNotify;
    OpTimer timer(op);
    // Drawn for each operation, also for those without an out pointer, so the sequence of draws up
    // to here is the same for all.
    const bool nullOut = rng.Chance(3);
    InCall call(slot);
    // Returns nothing, which lets the cases check and leave in one statement.
    auto expect = [&](HRESULT hr, std::initializer_list<HRESULT> codes) {
        if (!OneOf(hr, codes)) Fail(slot, "returned " + HrText(hr));
    };
    // A getter's common shape: null out pointer gives E_POINTER.
#define GETTER(name, Type, init, check)                                   \
    {                                                                     \
        slot.Begin("%s" #name "(%s)", who, nullOut ? "null" : "&v");      \
        Type v = init;                                                    \
        const HRESULT hr = c->name(nullOut ? nullptr : &v);               \
        if (nullOut) {                                                    \
            expect(hr, {E_POINTER});                                      \
        } else {                                                          \
            expect(hr, {S_OK});                                           \
            if (hr == S_OK) check;                                        \
        }                                                                 \
        return;                                                           \
    }
    switch (op) {
        // The start value is one the control has no reason to return. For getters with a check it
        // is picked to fail that check, so an S_OK that wrote nothing is noticed.
        case kGetWindowHandle: GETTER(get_WindowHandle, LONGLONG, 0x5a5a5a5a5a5aLL, (void)v)
        case kPutWindowHandle: {
            // Includes values that need more than 32 bits; each must be accepted. What is kept of
            // them is checked by the settings probe.
            static const LONGLONG v[] = {0, 0, 0, -1, 1, 0xFFFFFFFFLL, 0x100000000LL, LLONG_MIN, LLONG_MAX, 0x12345};
            const LONGLONG x = rng.Pick(v);
            slot.Begin("%sput_WindowHandle(%lld)", who, x);
            expect(c->put_WindowHandle(x), {S_OK});
            return;
        }
        case kGetDevicesCount:
            GETTER(get_DevicesCount, LONG, -7,
                   if (v != m_deviceCount) Fail(slot, "DevicesCount changed to " + std::to_string(v)))
        case kGetDeviceName: {
            static const LONG edges[] = {INT_MIN, -2, -1, 0, 1, 2, 3, 100, INT_MAX};
            // Half the draws run from one below the list to one past its end: with 2 devices, from
            // -1 to 2.
            const LONG i = rng.Chance(50) ? rng.Pick(edges) : static_cast<LONG>(rng.Below(static_cast<uint32_t>(m_deviceCount + 2))) - 1;
            slot.Begin("%sget_DeviceName(%ld, %s)", who, static_cast<long>(i), nullOut ? "null" : "&name");
            // A marker address, so that a name left unwritten can be told from a null one; it must
            // not reach SysFreeString, hence the second test below.
            BSTR name = reinterpret_cast<BSTR>(static_cast<uintptr_t>(0xdeadbeef));
            const HRESULT hr = c->get_DeviceName(i, nullOut ? nullptr : &name);
            if (nullOut) return expect(hr, {E_POINTER});
            expect(hr, {S_OK, E_OUTOFMEMORY});
            if (hr != S_OK) return;
            // An index outside the list is no error here: the call gives S_OK and a null name.
            const bool inRange = i >= 0 && i < m_deviceCount;
            if (inRange && !name) Fail(slot, "no name for a listed device");
            if (!inRange && name) Fail(slot, "a name for an index outside the list");
            if (name && name != reinterpret_cast<BSTR>(static_cast<uintptr_t>(0xdeadbeef))) ::SysFreeString(name);
            return;
        }
        case kGetCurentDevice:
            GETTER(get_CurentDevice, LONG, -99,
                   if (v < -1 || v > m_deviceCount - 1) Fail(slot, "CurentDevice " + std::to_string(v) + " outside the list"))
        case kPutCurentDevice: {
            // Any number must be accepted, also one far outside the list; the device probe checks
            // what it is turned into.
            const LONG x = rng.Extreme();
            slot.Begin("%sput_CurentDevice(%ld)", who, static_cast<long>(x));
            return expect(c->put_CurentDevice(x), {S_OK});
        }
        case kGetAudioFormat: {
            slot.Begin("%sget_audioFormat(%s)", who, nullOut ? "null" : "&unk");
            IUnknown* unk = nullptr;
            const HRESULT hr = c->get_audioFormat(nullOut ? nullptr : &unk);
            if (nullOut) return expect(hr, {E_POINTER});
            expect(hr, {S_OK});
            if (!unk) Fail(slot, "no format object");
            SafeRelease(unk);
            return;
        }
        case kPutAudioFormat: {
            // One draw in ten passes null, one an object of the wrong kind and one a library
            // format. The rest build a format on the spot, as does the library share when the pool
            // has none.
            const uint32_t kind = rng.Below(10);
            if (kind == 0) {
                slot.Begin("%sput_audioFormat(null)", who);
                return expect(c->put_audioFormat(nullptr), {E_INVALIDARG});
            }
            if (kind == 1) {
                slot.Begin("%sput_audioFormat(object without IAudioFormatInfo)", who);
                return expect(c->put_audioFormat(m_pool->notABlock), {E_NOINTERFACE});
            }
            if (kind <= 2 && !m_pool->formats.empty()) {
                const uint32_t i = rng.Below(static_cast<uint32_t>(m_pool->formats.size()));
                slot.Begin("%sput_audioFormat(library format %u)", who, i);
                return expect(c->put_audioFormat(m_pool->formats[i]), {S_OK});
            }
            LONG rate, channels, bits, mask = rng.Chance(70) ? 0 : rng.Extreme();
            // Three ways to choose: ordinary values only, values far outside what a device takes,
            // or the usual mix. Each is accepted by put_audioFormat, since a format that cannot
            // play is to be refused later, by StartPlay.
            if (m_options.safeFormatsOnly) {
                static const LONG r[] = {8000, 11025, 22050, 44100, 44100, 48000};
                static const LONG ch[] = {1, 2, 2};
                static const LONG b[] = {0, 8, 16, 16};
                rate = rng.Pick(r), channels = rng.Pick(ch), bits = rng.Pick(b);
                mask = 0;
            } else if (m_options.wildFormats && rng.Chance(50)) {
                static const LONG r[] = {INT_MIN, -1, 1, 100, 7999, 384001, 1000000, 10000000, INT_MAX};
                static const LONG ch[] = {-1, 1, 2, 9, 18, 255, 65535, 65536, INT_MAX};
                static const LONG b[] = {-16, 1, 4, 7, 12, 16, 40, 48, 56, 64, 65535, 65536, INT_MAX};
                // Each field is drawn on its own, so often just one of them is odd and the others
                // are those of CD format.
                rate = rng.Chance(50) ? rng.Pick(r) : 44100;
                channels = rng.Chance(50) ? rng.Pick(ch) : 2;
                bits = rng.Chance(50) ? rng.Pick(b) : 16;
            } else if (rng.Chance(50)) {
                // The default: most hosts play CD format, and blocks in it go in as they are.
                rate = 44100, channels = 2, bits = rng.Chance(50) ? 16 : 0;
            } else {
                static const LONG r[] = {0, 8000, 11025, 22050, 32000, 44100, 44100, 48000, 88200, 96000, 192000, 384000};
                static const LONG ch[] = {0, 1, 2, 2, 3, 4, 5, 6, 7, 8};
                static const LONG b[] = {0, 8, 16, 16, 24, 32};
                rate = rng.Pick(r), channels = rng.Pick(ch), bits = rng.Pick(b);
            }
            // In one of twenty formats one of the four reads fails, numbered as in InfoFormat;
            // otherwise -1, and none does.
            const int failingRead = rng.Chance(5) ? static_cast<int>(rng.Below(4)) : -1;
            auto* f = new InfoFormat(rate, channels, bits, mask, failingRead);
            slot.Begin("%sput_audioFormat(host format rate %ld, channels %ld, bits %ld, mask 0x%lx, failing read %d)", who,
                       static_cast<long>(rate), static_cast<long>(channels), static_cast<long>(bits),
                       static_cast<unsigned long>(mask), failingRead);
            const HRESULT hr = c->put_audioFormat(f);
            // The engine's reference goes right after the call, so a control that wants the object
            // later must have taken its own.
            f->Release();
            // The error of the failing read must come through unchanged. This holds for each of
            // the four numbers, so the control has to read all four values.
            if (failingRead >= 0)
                expect(hr, {E_FAIL});
            else
                expect(hr, {S_OK});
            return;
        }
        case kIsStarted:
            GETTER(IsStarted, VARIANT_BOOL, 0x5a5a,
                   if (v != VARIANT_TRUE && v != VARIANT_FALSE) Fail(slot, "IsStarted gave " + std::to_string(v)))
        case kStartPlay: {
            DeviceGate gate(m_options.deviceGate, fromSink);
            if (!gate.ok()) return;
            slot.Begin("%sStartPlay()", who);
            const HRESULT hr = c->StartPlay();
            // With other threads at work all three answers are possible at any time, so nothing is
            // said here about the state afterwards; the first probe does that under the lock.
            expect(hr, {S_OK, kHrUnexpected, kHrBusy});
            ++(hr == S_OK ? m_counts.startOk : m_counts.startFailed);
            if (hr == kHrUnexpected) ++m_counts.startUnexpected;
            return;
        }
        case kStopPlay: {
            DeviceGate gate(m_options.deviceGate, fromSink);
            if (!gate.ok()) return;
            slot.Begin("%sStopPlay()", who);
            return expect(c->StopPlay(), {S_OK});
        }
        case kSendData: {
            // Out of 100 draws 65 are library blocks, 7 null, 8 an object that is no block, 15
            // host blocks and 5 blocks that call back. Without the option for those, the last 5
            // become host blocks too.
            const uint32_t kind = rng.Below(100);
            IUnknown* arg = nullptr;
            IUnknown* owned = nullptr;
            std::string what;
            bool notBlock = false;
            if (kind < 65 && !m_pool->blocks.empty()) {
                // Mostly blocks that can go in as they are, so the ring fills.
                // (Converted blocks cost the converter a new filter each time
                // the format changes: they are the few.)
                uint32_t i = rng.Below(static_cast<uint32_t>(m_pool->blocks.size()));
                // With convertedPercent at 10, nine draws in ten look for a direct block by
                // drawing again. The 16 tries bound the search when few or none are direct, and
                // then the last one drawn is used.
                if (rng.Chance(m_options.convertedPercent < 100 ? 100 - m_options.convertedPercent : 0))
                    for (int tries = 0; tries < 16 && !m_pool->blockDirect[i]; ++tries)
                        i = rng.Below(static_cast<uint32_t>(m_pool->blocks.size()));
                arg = m_pool->blocks[i];
                what = "library block " + std::to_string(i);
            } else if (kind < 72) {
                what = "null";
            } else if (kind < 80) {
                arg = m_pool->notABlock;
                what = "an object that is no block";
                notBlock = true;
            } else if (kind < 95 || !m_options.blocksThatCallBack) {
                const uint32_t i = rng.Below(static_cast<uint32_t>(m_pool->hostBlocks.size()));
                arg = m_pool->hostBlocks[i];
                what = "host block " + std::to_string(i);
            } else {
                const int method = static_cast<int>(rng.Below(3));
                const bool restart = rng.Chance(50);
                // Two frames, or 100 ms of CD format.
                const LONG bytes = rng.Chance(50) ? 8 : 17640;
                // arg is what is passed, owned is what must be released afterwards. Only this
                // block is new; the pool's blocks stay with the pool.
                owned = arg = new CallbackBlock(c, method, restart, bytes);
                static const char* names[] = {"GetFormat", "GetSize", "GetBuffer"};
                what = std::string("a block whose ") + names[method] + (restart ? " restarts" : " stops") +
                       " playback, " + std::to_string(bytes) + " bytes";
            }
            slot.Begin("%sSendData(%s)", who, what.c_str());
            HRESULT hr;
            {
                // The gate covers the call alone and is left before the block is released. If it
                // is refused, the new block still has to go.
                DeviceGate gate(m_options.deviceGate, fromSink);
                if (!gate.ok()) {
                    SafeRelease(owned);
                    return;
                }
                hr = c->SendData(arg);
            }
            SafeRelease(owned);
            ++(hr == S_OK ? m_counts.sendOk : m_counts.sendFailed);
            // Null is a valid argument and must succeed. An object that is no block may succeed as
            // well or give kHrMemory, but no other code.
            if (!arg) return expect(hr, {S_OK});
            if (notBlock) return expect(hr, {S_OK, kHrMemory});
            if (hr == S_OK || IsMediaLibraryCode(hr)) return;
            // E_POINTER: the converter's answer to a block that shows no bytes.
            return expect(hr, {kHrOutputDriver, E_INVALIDARG, E_NOINTERFACE, E_OUTOFMEMORY, E_POINTER});
        }
        case kGetVolume:
            GETTER(get_Volume, LONG, 77,
                   if (v < -10000 || v > 0) Fail(slot, "Volume " + std::to_string(v) + " outside -10000..0"))
        case kPutVolume: {
            const LONG x = rng.Extreme();
            slot.Begin("%sput_Volume(%ld)", who, static_cast<long>(x));
            return expect(c->put_Volume(x), {S_OK});
        }
        case kGetBalance:
            GETTER(get_VolumeBalance, LONG, 77777,
                   if (v < -10000 || v > 10000) Fail(slot, "VolumeBalance " + std::to_string(v) + " outside -10000..10000"))
        case kPutBalance: {
            const LONG x = rng.Extreme();
            slot.Begin("%sput_VolumeBalance(%ld)", who, static_cast<long>(x));
            return expect(c->put_VolumeBalance(x), {S_OK});
        }
        case kGetLevelDynamicRange: GETTER(get_LevelDynamicRange, LONG, 0, (void)v)
        case kPutLevelDynamicRange: {
            const LONG x = rng.Extreme();
            slot.Begin("%sput_LevelDynamicRange(%ld)", who, static_cast<long>(x));
            return expect(c->put_LevelDynamicRange(x), {S_OK});
        }
        case kGetLevelTimeRange: GETTER(get_LevelTimeRange, LONG, 0, (void)v)
        case kPutLevelTimeRange: {
            const LONG x = rng.Extreme();
            slot.Begin("%sput_LevelTimeRange(%ld)", who, static_cast<long>(x));
            return expect(c->put_LevelTimeRange(x), {S_OK});
        }
        case kGetChannelLevel: {
            const LONG ch = rng.Extreme();
            slot.Begin("%sGetChannelLevel(%ld, %s)", who, static_cast<long>(ch), nullOut ? "null" : "&level");
            // The level expected is 0 for any channel number, so the 55 shows a value that was not
            // written.
            LONG level = 55;
            const HRESULT hr = c->GetChannelLevel(ch, nullOut ? nullptr : &level);
            if (nullOut) return expect(hr, {E_POINTER});
            expect(hr, {S_OK});
            if (level != 0) Fail(slot, "channel level " + std::to_string(level));
            return;
        }
        case kGetSampleRate: GETTER(get_SampleRate, LONG, 0, (void)v)
        case kGetChannels: GETTER(get_Channels, LONG, 0, (void)v)
        case kGetSampleSize: GETTER(get_SampleSize, LONG, 0, (void)v)
        case kGetDSBufferSize:
            GETTER(get_DSBufferSize, LONG, 0, if (v < 10) Fail(slot, "DSBufferSize " + std::to_string(v) + " below 10"))
        case kPutDSBufferSize: {
            const LONG x = BufferMs(rng, m_options.wildFormats);
            slot.Begin("%sput_DSBufferSize(%ld)", who, static_cast<long>(x));
            return expect(c->put_DSBufferSize(x), {S_OK});
        }
        case kGetCurrentSample:
            // The start value of -5 breaks the check too, so an answer that was never written
            // counts as a failure.
            GETTER(get_CurrentSample, LONGLONG, -5, if (v < 0) Fail(slot, "CurrentSample " + std::to_string(v)))
        case kGetCurrentTime:
            // Written as a negation because a not-a-number compares false with everything and
            // would slip through a test for below zero.
            GETTER(get_CurrentTime, double, -5.0,
                   if (!(v >= 0.0) || !std::isfinite(v)) Fail(slot, "CurrentTime " + std::to_string(v)))
        case kGetBufferDuration:
            GETTER(get_BufferDuration, double, -5.0,
                   if (!(v >= 0.0) || !std::isfinite(v)) Fail(slot, "BufferDuration " + std::to_string(v)))
        case kGetSamplesSend:
            GETTER(get_SamplesSend, LONGLONG, -5, if (v < 0) Fail(slot, "SamplesSend " + std::to_string(v)))
        case kGetRequestInterval: GETTER(get_RequestInterval, LONG, 0, (void)v)
        case kPutRequestInterval: {
            // Long or extreme pauses come only with the option, since a timer set to one would
            // bring hardly any events for the rest of the run.
            const LONG x = m_options.longTimerPauses && rng.Chance(30) ? rng.Extreme() : ShortInterval(rng);
            slot.Begin("%sput_RequestInterval(%ld)", who, static_cast<long>(x));
            return expect(c->put_RequestInterval(x), {S_OK});
        }
        case kGetRequestEnabled: GETTER(get_RequestEnabled, VARIANT_BOOL, 0x5a5a, (void)v)
        case kPutRequestEnabled: {
            // A host may pass any 16-bit value for a truth value, so 1, 5 and the lowest one stand
            // beside the two proper ones.
            static const VARIANT_BOOL v[] = {VARIANT_TRUE, VARIANT_TRUE, VARIANT_FALSE, 1, 5, static_cast<VARIANT_BOOL>(0x8000)};
            const VARIANT_BOOL x = rng.Pick(v);
            slot.Begin("%sput_RequestEnabled(%d)", who, x);
            return expect(c->put_RequestEnabled(x), {S_OK});
        }
        case kSetParam: {
            BSTR name = MakeName(rng);
            OddVariant value;
            MakeVariant(rng, value, m_pool->notABlock);
            slot.Begin("%sSetParam(name of %u bytes, %s)", who, name ? ::SysStringByteLen(name) : 0u, value.text.c_str());
            const HRESULT hr = c->SetParam(name, value.v);
            // Apart from S_OK these are the codes with which VariantCopy refuses a variant, so a
            // control that copies the value may hand any of them on.
            expect(hr, {S_OK, E_OUTOFMEMORY, DISP_E_BADVARTYPE, E_INVALIDARG, DISP_E_ARRAYISLOCKED});
            // Name and value stay the caller's, whether the call succeeded or not, so both are
            // freed here.
            FreeVariant(value);
            ::SysFreeString(name);
            return;
        }
        case kGetParam: {
            BSTR name = MakeName(rng);
            slot.Begin("%sGetParam(name of %u bytes, %s)", who, name ? ::SysStringByteLen(name) : 0u, nullOut ? "null" : "&v");
            VARIANT v;
            ::VariantInit(&v);
            // Filled with a number beforehand, so that an out value left as it was is told apart
            // from the empty one that is expected, whatever the name.
            V_VT(&v) = VT_I4;
            V_I4(&v) = 1234;
            const HRESULT hr = c->GetParam(name, nullOut ? nullptr : &v);
            ::SysFreeString(name);
            if (nullOut) return expect(hr, {E_POINTER});
            expect(hr, {S_OK, E_OUTOFMEMORY});
            if (hr == S_OK && V_VT(&v) != VT_EMPTY) Fail(slot, "GetParam gave type " + std::to_string(V_VT(&v)));
            ::VariantClear(&v);
            return;
        }
        case kDSRequest:
            slot.Begin("%sDSRequest()", who);
            return expect(c->DSRequest(), {S_OK, E_OUTOFMEMORY});
        case kDSNotify:
            slot.Begin("%sDSNotify()", who);
            return expect(c->DSNotify(), {S_OK, E_OUTOFMEMORY});
        case kPlatformTick:
            // The hook is optional; without it this share of the draws does nothing.
            if (!m_hooks.platformTick) return;
            slot.Begin("%s(the device plays on)", who);
            m_hooks.platformTick(rng);
            return;
        case kAdvise:
            // AdviseSome opens its own call on the same slot, so the one opened above is ended
            // first. The same goes for Unadvise below.
            slot.End();
            return AdviseSome(rng, slot);
        case kUnadvise:
            slot.End();
            return UnadviseSome(rng, slot);
        case kProbe: break;
        default: return;
    }
#undef GETTER

    // Probes: a call and what it must leave, seen together under the
    // object lock, so no other thread (or sink) comes in between.
    if (!m_hooks.lock) return;
    // Taken before the lock, so a refusal can simply return with nothing to unlock.
    DeviceGate gate(m_options.deviceGate, fromSink);
    if (!gate.ok()) return;
    // Released by the one unlock at the very end, so no probe may return early; each leaves the
    // switch by break, also when it has nothing to do.
    m_hooks.lock();
    // The draws 7 to 9 make no call and go straight to the state check.
    const uint32_t probe = rng.Below(10);
    switch (probe) {
        case 0: {
            slot.Begin("%sprobe: StartPlay then IsStarted", who);
            const HRESULT hr = c->StartPlay();
            VARIANT_BOOL started = 0x5a5a;
            c->IsStarted(&started);
            ++(hr == S_OK ? m_counts.startOk : m_counts.startFailed);
            if (hr == kHrUnexpected) ++m_counts.startUnexpected;
            // Busy means that playback was already on, so the control must be started after it
            // just as after S_OK. Only a start refused with kHrUnexpected must leave it stopped.
            if ((hr == S_OK || hr == kHrBusy) && started != VARIANT_TRUE)
                Fail(slot, "StartPlay gave " + HrText(hr) + " and left the control stopped");
            if (hr == kHrUnexpected && started != VARIANT_FALSE) Fail(slot, "a refused StartPlay left the control started");
            if (!OneOf(hr, {S_OK, kHrUnexpected, kHrBusy})) Fail(slot, "StartPlay returned " + HrText(hr));
            break;
        }
        case 1: {
            slot.Begin("%sprobe: StopPlay then IsStarted, BufferDuration, Volume", who);
            c->StopPlay();
            VARIANT_BOOL started = 0x5a5a;
            c->IsStarted(&started);
            // This and the volume begin with values that fail the checks below, so an unwritten
            // answer does not pass for a zero.
            double queued = -1;
            c->get_BufferDuration(&queued);
            LONG volume = 5;
            c->get_Volume(&volume);
            if (started != VARIANT_FALSE) Fail(slot, "still started after StopPlay");
            if (queued != 0.0) Fail(slot, "BufferDuration " + std::to_string(queued) + " after StopPlay");
            // Volume must read 0 after a stop, whatever was put before, since there is no ring to
            // ask.
            if (volume != 0) Fail(slot, "Volume " + std::to_string(volume) + " with no ring");
            break;
        }
        case 2: {
            slot.Begin("%sprobe: CurrentSample against SamplesSend", who);
            LONGLONG played = -1, sent = -1;
            c->get_CurrentSample(&played);
            c->get_SamplesSend(&sent);
            // No sample can be played before it was sent. The comparison needs the lock, or
            // playback and another SendData could move between the two reads.
            if (played < 0 || sent < 0 || played > sent)
                Fail(slot, "CurrentSample " + std::to_string(played) + " with SamplesSend " + std::to_string(sent));
            break;
        }
        case 3: {
            const LONG x = BufferMs(rng, m_options.wildFormats);
            slot.Begin("%sprobe: put_DSBufferSize(%ld) reads back", who, static_cast<long>(x));
            c->put_DSBufferSize(x);
            LONG v = 0;
            c->get_DSBufferSize(&v);
            // Sizes below 10 are raised to 10 and there is no upper limit: 9 reads back as 10,
            // 100000 as itself.
            if (v != (x < 10 ? 10 : x)) Fail(slot, "DSBufferSize read back " + std::to_string(v));
            break;
        }
        case 4: {
            const LONG x = rng.Extreme();
            slot.Begin("%sprobe: put_CurentDevice(%ld) reads back", who, static_cast<long>(x));
            c->put_CurentDevice(x);
            LONG v = 0;
            c->get_CurentDevice(&v);
            // The value is held between -1 and the last index. With 2 devices INT_MAX gives 1 and
            // -50 gives -1; with none, each value gives -1.
            const LONG want = x < -1 ? -1 : (x > m_deviceCount - 1 ? m_deviceCount - 1 : x);
            if (v != want) Fail(slot, "CurentDevice read back " + std::to_string(v));
            break;
        }
        case 5: {
            const LONG x = rng.Extreme();
            // Any 16-bit pattern, since this setting must come back exactly as put and not turned
            // into a proper truth value.
            const VARIANT_BOOL b = static_cast<VARIANT_BOOL>(rng.Next());
            const LONGLONG w = static_cast<LONGLONG>(rng.Next());
            slot.Begin("%sprobe: request, level and window settings read back", who);
            LONG interval = 0, dyn = 0, time = 0;
            VARIANT_BOOL enabled = 0;
            LONGLONG window = 0;
            c->put_RequestInterval(x);
            c->get_RequestInterval(&interval);
            // Flipping a different bit gives the three settings three different values, 5, 4 and 7
            // for an x of 5, so two that were mixed up in the control would show.
            c->put_LevelDynamicRange(x ^ 1);
            c->get_LevelDynamicRange(&dyn);
            c->put_LevelTimeRange(x ^ 2);
            c->get_LevelTimeRange(&time);
            c->put_RequestEnabled(b);
            c->get_RequestEnabled(&enabled);
            c->put_WindowHandle(w);
            c->get_WindowHandle(&window);
            // Interval, ranges and the enabled flag return unchanged, but of the window handle
            // only the lower 32 bits are kept and extended with their sign: 0x1FFFFFFFF reads back
            // as -1.
            if (interval != x || dyn != (x ^ 1) || time != (x ^ 2) || enabled != b ||
                window != static_cast<LONGLONG>(static_cast<LONG>(w & 0xFFFFFFFF)))
                Fail(slot, "a setting did not read back as put");
            // Leave settings a run can live with.
            if (!m_options.longTimerPauses) c->put_RequestInterval(ShortInterval(rng));
            // Mostly on, so that requests keep coming after this probe has put random values in.
            c->put_RequestEnabled(rng.Chance(80) ? VARIANT_TRUE : VARIANT_FALSE);
            if (m_options.safeFormatsOnly) c->put_WindowHandle(0);
            break;
        }
        case 6: {
            slot.Begin("%sprobe: SendData of a library block, then IsStarted", who);
            // Leaves the switch only, so the state check and the unlock still follow.
            if (m_pool->blocks.empty()) break;
            IUnknown* b = m_pool->blocks[rng.Below(static_cast<uint32_t>(m_pool->blocks.size()))];
            VARIANT_BOOL before = 0;
            c->IsStarted(&before);
            const HRESULT hr = c->SendData(b);
            VARIANT_BOOL after = 0x5a5a;
            c->IsStarted(&after);
            if (hr == kHrOutputDriver && after != VARIANT_FALSE) Fail(slot, "Output Driver error left the control started");
            // While stopped, any library block must be taken with S_OK, also one in a format the
            // converter refuses.
            if (before == VARIANT_FALSE && hr != S_OK) Fail(slot, "SendData while stopped gave " + HrText(hr));
            // Success must not start or stop playback. The lock keeps other threads from doing so
            // between the two reads.
            if (hr == S_OK && before != after) Fail(slot, "a successful SendData changed IsStarted");
            break;
        }
        default: break;
    }
    // Runs after each probe and still under the lock, so the hook sees the state just as the probe
    // left it. Each problem it lists becomes a failure of its own.
    if (m_hooks.checkState) {
        std::vector<std::string> problems;
        m_hooks.checkState(problems);
        for (const auto& p : problems) Fail(slot, "state: " + p);
    }
    // The hooks belong together: whoever sets lock must set unlock as well.
    m_hooks.unlock();
}

// The environment overrides what the test chose, and a variable that is unset or empty leaves the
// call count as it was. Base 0 lets the number be written as 0x100 for 256 too.
Options WithEnvironment(Options o) {
    o.seed = tavel_test::SeedFromEnvironment("TAVEL_FUZZ_SEED", o.seed);
    if (const char* s = std::getenv("TAVEL_FUZZ_CALLS"); s && *s) o.calls = std::strtol(s, nullptr, 0);
    return o;
}

// Prints the seed and the call count with the names of their variables, so a failed run can be
// started again with the same values.
std::string Describe(const Options& o) {
    std::ostringstream s;
    s << "seed " << o.seed << " (TAVEL_FUZZ_SEED=" << o.seed << "), calls " << o.calls << " (TAVEL_FUZZ_CALLS), threads "
      << o.threads << (o.safeFormatsOnly ? ", safe formats" : ", any format") << (o.longTimerPauses ? ", long timer pauses" : "")
      << (o.blocksThatCallBack ? ", blocks that call back" : "") << ", sinks:" << (o.sinksCallBack ? " call-back" : "")
      << (o.sinksUnadvise ? " unadvise" : "") << (o.sinksRestart ? " restart" : "") << (o.sinksDropReference ? " drop-reference" : "");
    return s.str();
}

}  // namespace fuzz
