/*
 * Stands in for DirectSound behind tavel::DirectSoundApi with COM objects that hold no audio state
 * themselves: their calls are recorded in, and answered from, the one FakeDirectSound that
 * g_current points at. Constructing it installs the function table; the control then creates a
 * device, from that the primary and the ring buffer, and gets the notify object by querying the
 * ring. Between calls a test scripts failures and moves the cursors and the clock. The
 * FakeDirectSound must outlive the objects made from it, since each reaches it by reference and
 * counts itself there beside its own COM count.
 */
#include "support/fake_dsound.h"

#include <cstring>

#include "audio/dsound_api.h"

namespace tavel_test {
namespace {

// The functions in the table take no context, so they find their state here. Only one
// FakeDirectSound can be current at a time.
FakeDirectSound* g_current = nullptr;

class FakeNotify;

// Serves as primary or ring buffer, as m_primary says. The ring's state lives in m_ds.ring and not
// in the object, so it can still be inspected after the last Release.
class FakeBuffer final : public IDirectSoundBuffer {
public:
    FakeBuffer(FakeDirectSound& ds, bool primary) : m_ds(ds), m_primary(primary) { Refs()++; }
    LONG& Refs() { return m_primary ? m_ds.primaryRefs : m_ds.ring.refs; }

    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override {
        ++Refs();
        return static_cast<ULONG>(++m_refs);
    }
    STDMETHOD_(ULONG, Release)() override {
        // The shared count goes down first because Refs() reads members, and n is a copy because
        // nothing of the object may be read after the delete.
        --Refs();
        const LONG n = --m_refs;
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    STDMETHOD(GetCaps)(LPDSBCAPS caps) override {
        if (!m_primary || m_ds.primaryBufferBytes == 0) return E_NOTIMPL;
        if (!caps || caps->dwSize < sizeof(DSBCAPS)) return DSERR_INVALIDPARAM;
        caps->dwFlags = DSBCAPS_PRIMARYBUFFER;
        caps->dwBufferBytes = m_ds.primaryBufferBytes;
        return DS_OK;
    }
    STDMETHOD(GetCurrentPosition)(LPDWORD play, LPDWORD write) override {
        if (m_primary) {
            // The device's own position: a running device by default, its
            // cursor a little further on at every look.
            ++m_ds.primaryPositionReads;
            // The read is already counted, so failed reads show in primaryPositionReads, but they
            // neither run the hook nor move the cursor.
            if (HRESULT hr = m_ds.FailureOf(DsStep::PrimaryPosition); FAILED(hr)) return hr;
            if (m_ds.primaryCursorHook) m_ds.primaryCursorHook(m_ds);
            // Once the ring plays, the device moves on only as the test
            // plays passes (a real device's cursor moves with its passes,
            // not with the looks at it); the last reading before the ring's
            // Play is where the device stands at Play.
            if (!m_ds.ring.playing) m_ds.primaryCursor += m_ds.primaryCursorStep;
            // Only the reported value wraps; primaryCursor itself keeps growing. With a length of
            // 4096, a cursor of 4100 is reported as 4.
            const DWORD at = m_ds.primaryBufferBytes ? m_ds.primaryCursor % m_ds.primaryBufferBytes : m_ds.primaryCursor;
            if (play) *play = at;
            if (write) *write = at;
            return DS_OK;
        }
        if (HRESULT hr = m_ds.FailureOf(DsStep::GetCurrentPosition); FAILED(hr)) return hr;
        const DWORD size = static_cast<DWORD>(m_ds.ring.bytes.size());
        // The size is zero until a ring has been created, and a modulo by it would fault.
        const bool wrap = m_ds.wrapCursors && size != 0;
        if (play) *play = wrap ? m_ds.playCursor % size : m_ds.playCursor;
        if (write) *write = wrap ? m_ds.writeCursor % size : m_ds.writeCursor;
        return DS_OK;
    }
    STDMETHOD(GetFormat)(LPWAVEFORMATEX, DWORD, LPDWORD) override { return E_NOTIMPL; }
    STDMETHOD(GetVolume)(LPLONG v) override {
        if (!v) return DSERR_INVALIDPARAM;
        *v = m_ds.ring.volume;
        return DS_OK;
    }
    STDMETHOD(GetPan)(LPLONG v) override {
        if (!v) return DSERR_INVALIDPARAM;
        *v = m_ds.ring.pan;
        return DS_OK;
    }
    STDMETHOD(GetFrequency)(LPDWORD) override { return E_NOTIMPL; }
    STDMETHOD(GetStatus)(LPDWORD status) override {
        if (!status) return DSERR_INVALIDPARAM;
        *status = 0;
        if (m_primary) return DS_OK;
        if (m_ds.ring.playing) *status |= DSBSTATUS_PLAYING | DSBSTATUS_LOOPING;
        // Assigned, not added: a ring lost while playing reports only the loss, although
        // ring.playing stays true until Restore or Stop.
        if (m_ds.ringLost) *status = DSBSTATUS_BUFFERLOST;
        return DS_OK;
    }
    STDMETHOD(Initialize)(LPDIRECTSOUND, LPCDSBUFFERDESC) override { return DSERR_ALREADYINITIALIZED; }
    STDMETHOD(Lock)(DWORD offset, DWORD bytes, LPVOID* p1, LPDWORD n1, LPVOID* p2, LPDWORD n2, DWORD flags) override {
        if (m_primary) return DSERR_PRIOLEVELNEEDED;
        // Recorded before any check, so refused Locks are in the list too, and the size tested
        // below already includes this call.
        const LockCall call{offset, bytes, flags, p2 != nullptr};
        m_ds.locks.push_back(call);
        if (m_ds.ringLost) return DSERR_BUFFERLOST;
        // The first Lock is the creation-time clear of the whole buffer.
        if (m_ds.locks.size() > 1 && m_ds.lockHook) {
            if (HRESULT hr = m_ds.lockHook(call); FAILED(hr)) return hr;
        }
        const DWORD size = static_cast<DWORD>(m_ds.ring.bytes.size());
        if (!p1 || !n1 || offset >= size || bytes == 0 || bytes > size) return DSERR_INVALIDPARAM;
        // The part up to the ring's end; the rest starts again at offset 0. In a ring of 1000
        // bytes, 300 bytes from 900 give 100 here and 200 in the second region. Comparing with
        // size - offset avoids an overflow of offset + bytes.
        const DWORD first = bytes <= size - offset ? bytes : size - offset;
        // A region that would wrap needs the second pointer: without it the
        // caller could only ever write past the end.
        if (first < bytes && !p2) return DSERR_INVALIDPARAM;
        // Wine's quirk: a Lock that takes in the play cursor of a playing
        // ring freezes the next commitBytes as they are now.
        if (m_ds.commitBytes && m_ds.ring.playing) {
            const DWORD play = m_ds.playCursor % size;
            // The distance from offset forward to the play cursor, round the ring; adding size
            // first keeps the unsigned subtraction from going below zero. With size 1000 and a
            // Lock of 300 bytes at 900, a cursor at 50 is 150 on and inside, one at 300 is 400 on
            // and outside.
            if ((play + size - offset) % size < bytes) {
                m_ds.ring.committed.resize(m_ds.commitBytes);
                // Copied before the caller gets its pointers, so the frozen bytes are those from
                // before its write. A later Lock over the cursor replaces them.
                for (DWORD i = 0; i < m_ds.commitBytes; ++i) m_ds.ring.committed[i] = m_ds.ring.bytes[(play + i) % size];
                m_ds.ring.hasCommitted = true;
            }
        }
        *p1 = m_ds.ring.bytes.data() + offset;
        *n1 = first;
        if (p2) *p2 = first < bytes ? m_ds.ring.bytes.data() : nullptr;
        if (n2) *n2 = bytes - first;
        return DS_OK;
    }
    STDMETHOD(Play)(DWORD reserved, DWORD priority, DWORD flags) override {
        ++m_ds.ring.playCalls;
        // Noted before the failure checks, so a refused Play leaves its mark here as well.
        m_ds.primaryReadsAtPlay = m_ds.primaryPositionReads;
        if (HRESULT hr = m_ds.FailureOf(DsStep::Play); FAILED(hr)) return hr;
        if (m_ds.ringLost) return DSERR_BUFFERLOST;
        if (reserved != 0 || priority != 0) return DSERR_INVALIDPARAM;
        m_ds.ring.playing = true;
        m_ds.ring.playFlags = flags;
        // Runs last, so the hook already sees the ring as playing, with its flags set.
        if (m_ds.onPlay) m_ds.onPlay(m_ds);
        return DS_OK;
    }
    STDMETHOD(SetCurrentPosition)(DWORD) override { return E_NOTIMPL; }
    STDMETHOD(SetFormat)(LPCWAVEFORMATEX wfx) override {
        if (!m_primary) return DSERR_INVALIDCALL;
        if (HRESULT hr = m_ds.FailureOf(DsStep::SetFormat); FAILED(hr)) return hr;
        if (!wfx) return DSERR_INVALIDPARAM;
        const BYTE* b = reinterpret_cast<const BYTE*>(wfx);
        // The 18 bytes are the packed WAVEFORMATEX header, followed by cbSize bytes of extension:
        // a cbSize of 22 copies 40 bytes.
        m_ds.primaryFormat.assign(b, b + 18 + wfx->cbSize);
        return DS_OK;
    }
    STDMETHOD(SetVolume)(LONG v) override {
        // The list keeps refused values too, while ring.volume stays at the last accepted one.
        // SetPan records in the same way.
        m_ds.ring.setVolumeCalls.push_back(v);
        if (v < DSBVOLUME_MIN || v > DSBVOLUME_MAX) return DSERR_INVALIDPARAM;
        m_ds.ring.volume = v;
        return DS_OK;
    }
    STDMETHOD(SetPan)(LONG v) override {
        m_ds.ring.setPanCalls.push_back(v);
        if (m_ds.refusePanOutOfRange && (v < DSBPAN_LEFT || v > DSBPAN_RIGHT)) return DSERR_INVALIDPARAM;
        m_ds.ring.pan = v;
        return DS_OK;
    }
    STDMETHOD(SetFrequency)(DWORD) override { return E_NOTIMPL; }
    STDMETHOD(Stop)() override {
        ++m_ds.ring.stopCalls;
        m_ds.ring.playing = false;
        return DS_OK;
    }
    STDMETHOD(Unlock)(LPVOID, DWORD, LPVOID, DWORD) override {
        ++m_ds.unlocks;
        return DS_OK;
    }
    STDMETHOD(Restore)() override {
        ++m_ds.restoreCalls;
        if (!m_ds.ringLost) return DS_OK;
        // Counted down only while the ring is lost: with restoreFailures at 2, the third Restore
        // works.
        if (m_ds.restoreFailures > 0) {
            --m_ds.restoreFailures;
            return DSERR_BUFFERLOST;
        }
        m_ds.ringLost = false;
        // The size stays, but the contents are junk unlike the creation-time fill, so a caller
        // that doesn't write the ring anew after a Restore shows. It must also call Play again.
        m_ds.ring.bytes.assign(m_ds.ring.bytes.size(), 0x5A);
        m_ds.ring.playing = false;
        return DS_OK;
    }

private:
    FakeDirectSound& m_ds;
    bool m_primary;
    LONG m_refs = 1;
};

// Has its own reference count and holds one reference on the ring buffer, which therefore lives at
// least as long as its notify object.
class FakeNotify final : public IDirectSoundNotify {
public:
    FakeNotify(FakeDirectSound& ds, FakeBuffer* owner) : m_ds(ds), m_owner(owner) {
        m_owner->AddRef();
        ++m_ds.notifyRefs;
    }
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (::IsEqualIID(riid, IID_IUnknown) || ::IsEqualIID(riid, IID_IDirectSoundNotify)) {
            AddRef();
            *ppv = static_cast<IDirectSoundNotify*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override {
        ++m_ds.notifyRefs;
        return static_cast<ULONG>(++m_refs);
    }
    STDMETHOD_(ULONG, Release)() override {
        --m_ds.notifyRefs;
        const LONG n = --m_refs;
        if (n == 0) {
            // The owner goes first, as m_owner can't be read once this object is deleted.
            m_owner->Release();
            delete this;
        }
        return static_cast<ULONG>(n);
    }
    STDMETHOD(SetNotificationPositions)(DWORD count, LPCDSBPOSITIONNOTIFY positions) override {
        if (HRESULT hr = m_ds.FailureOf(DsStep::SetNotificationPositions); FAILED(hr)) return hr;
        if (count && !positions) return DSERR_INVALIDPARAM;
        // Replaces the earlier positions as a whole; a count of 0 empties the list.
        m_ds.ring.positions.assign(positions, positions + count);
        return DS_OK;
    }

private:
    FakeDirectSound& m_ds;
    FakeBuffer* m_owner;
    LONG m_refs = 1;
};

// Defined out of the class because it creates a FakeNotify, which must be complete by then. The
// new object's initial reference is the caller's, so that branch needs no AddRef.
STDMETHODIMP FakeBuffer::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (::IsEqualIID(riid, IID_IUnknown) || ::IsEqualIID(riid, IID_IDirectSoundBuffer)) {
        AddRef();
        *ppv = static_cast<IDirectSoundBuffer*>(this);
        return S_OK;
    }
    if (!m_primary && ::IsEqualIID(riid, IID_IDirectSoundNotify)) {
        if (HRESULT hr = m_ds.FailureOf(DsStep::NotifyQuery); FAILED(hr)) return hr;
        *ppv = static_cast<IDirectSoundNotify*>(new FakeNotify(m_ds, this));
        return S_OK;
    }
    return E_NOINTERFACE;
}

// Its buffers take no reference on it, so deviceRefs counts only the references held on the device
// itself.
class FakeDevice8 final : public IDirectSound8 {
public:
    explicit FakeDevice8(FakeDirectSound& ds) : m_ds(ds) { ++m_ds.deviceRefs; }
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (::IsEqualIID(riid, IID_IUnknown) || ::IsEqualIID(riid, IID_IDirectSound8) ||
            ::IsEqualIID(riid, IID_IDirectSound)) {
            AddRef();
            *ppv = static_cast<IDirectSound8*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHOD_(ULONG, AddRef)() override {
        ++m_ds.deviceRefs;
        return static_cast<ULONG>(++m_refs);
    }
    STDMETHOD_(ULONG, Release)() override {
        --m_ds.deviceRefs;
        const LONG n = --m_refs;
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    STDMETHOD(CreateSoundBuffer)(LPCDSBUFFERDESC desc, LPLPDIRECTSOUNDBUFFER out, IUnknown* outer) override {
        if (!desc || !out) return DSERR_INVALIDPARAM;
        *out = nullptr;
        if (outer) return DSERR_NOAGGREGATION;
        if (desc->dwFlags & DSBCAPS_PRIMARYBUFFER) {
            ++m_ds.primaryCreates;
            // Kept before the failure and parameter checks, so a test can inspect a refused
            // description too.
            m_ds.primaryDesc = *desc;
            if (HRESULT hr = m_ds.FailureOf(DsStep::PrimaryBuffer); FAILED(hr)) return hr;
            if (desc->dwBufferBytes != 0 || desc->lpwfxFormat) return DSERR_INVALIDPARAM;
            *out = new FakeBuffer(m_ds, true);
            return DS_OK;
        }
        ++m_ds.ringCreates;
        // Starts a fresh record even if the creation then fails. The cursors lie outside FakeRing
        // and keep their values.
        m_ds.ring = FakeRing{};
        m_ds.ring.desc = *desc;
        if (desc->lpwfxFormat) {
            const BYTE* b = reinterpret_cast<const BYTE*>(desc->lpwfxFormat);
            m_ds.ring.format.assign(b, b + 18 + desc->lpwfxFormat->cbSize);
        }
        if (HRESULT hr = m_ds.FailureOf(DsStep::RingBuffer); FAILED(hr)) return hr;
        if (!desc->lpwfxFormat || desc->dwBufferBytes < DSBSIZE_MIN || desc->dwBufferBytes > m_ds.maxRingBytes ||
            desc->lpwfxFormat->nBlockAlign == 0)
            return DSERR_INVALIDPARAM;
        // Stale contents, so a missing clear shows.
        m_ds.ring.bytes.assign(desc->dwBufferBytes, 0xA5);
        // Lock tells the creation-time clear by its being first in this list, so the list must
        // start empty for each new ring.
        m_ds.locks.clear();
        m_ds.unlocks = 0;
        *out = new FakeBuffer(m_ds, false);
        return DS_OK;
    }
    STDMETHOD(GetCaps)(LPDSCAPS) override { return E_NOTIMPL; }
    STDMETHOD(DuplicateSoundBuffer)(LPDIRECTSOUNDBUFFER, LPLPDIRECTSOUNDBUFFER) override { return E_NOTIMPL; }
    STDMETHOD(SetCooperativeLevel)(HWND hwnd, DWORD level) override {
        ++m_ds.cooperativeCalls;
        m_ds.cooperativeWindow = hwnd;
        m_ds.cooperativeLevel = level;
        return m_ds.FailureOf(DsStep::CooperativeLevel);
    }
    STDMETHOD(Compact)() override { return DS_OK; }
    STDMETHOD(GetSpeakerConfig)(LPDWORD) override { return E_NOTIMPL; }
    STDMETHOD(SetSpeakerConfig)(DWORD) override { return E_NOTIMPL; }
    STDMETHOD(Initialize)(LPCGUID) override { return DSERR_ALREADYINITIALIZED; }
    STDMETHOD(VerifyCertification)(LPDWORD) override { return E_NOTIMPL; }

private:
    FakeDirectSound& m_ds;
    LONG m_refs = 1;
};

HRESULT WINAPI FakeEnumerate(LPDSENUMCALLBACKW callback, void* context) {
    for (auto& d : g_current->devices) {
        // A local copy, so a callback writing through the pointer can't change the scripted list.
        GUID guid = d.guid;
        if (!callback(d.hasGuid ? &guid : nullptr, d.description.c_str(), L"fake.drv", context)) break;
    }
    return DS_OK;
}

HRESULT WINAPI FakeCreate8(LPCGUID guid, IDirectSound8** out, IUnknown* outer) {
    FakeDirectSound& ds = *g_current;
    // The call and its GUID are recorded before any failure, so refused attempts are counted.
    ++ds.createCalls;
    ds.lastCreateHadGuid = guid != nullptr;
    ds.lastCreateGuid = guid ? *guid : GUID_NULL;
    if (!out) return DSERR_INVALIDPARAM;
    *out = nullptr;
    if (HRESULT hr = ds.FailureOf(DsStep::Create); FAILED(hr)) return hr;
    if (outer) return DSERR_NOAGGREGATION;
    *out = new FakeDevice8(ds);
    return DS_OK;
}

uint64_t FakeNowUs() { return g_current ? g_current->nowUs : 0; }

void FakePauseMs(DWORD ms) {
    if (!g_current) return;
    // No real time passes. The clock moves before onPause runs, so the hook sees the time at the
    // end of the pause; a pause of 20 ms adds 20000. Widening before the multiplication keeps long
    // pauses from overflowing 32 bits.
    g_current->nowUs += static_cast<uint64_t>(ms) * 1000u;
    if (g_current->onPause) g_current->onPause(*g_current, ms);
}

const tavel::DirectSoundApi kFakeApi = {&FakeEnumerate, &FakeCreate8, &FakeNowUs, &FakePauseMs};

}  // namespace

FakeDirectSound::FakeDirectSound(std::vector<FakeDevice> list) : devices(std::move(list)) {
    g_current = this;
    tavel::SetDirectSoundApi(&kFakeApi);
}

FakeDirectSound::~FakeDirectSound() {
    // The table is withdrawn before g_current is cleared, the reverse of the constructor's order,
    // so the installed functions have their state throughout.
    tavel::SetDirectSoundApi(nullptr);
    g_current = nullptr;
}

// Valid only while a FakeDirectSound exists, since the pointer isn't checked.
FakeDirectSound& FakeDirectSound::Current() { return *g_current; }

// Doesn't wrap: offset + count must not exceed the ring's size, so a region across the end takes
// two calls.
std::vector<BYTE> FakeDirectSound::RingBytes(DWORD offset, DWORD count) const {
    return std::vector<BYTE>(ring.bytes.begin() + offset, ring.bytes.begin() + offset + count);
}

}  // namespace tavel_test
