// CRIRevuvu2: one independent player. It owns the whole player state, the
// object lock under which every IRIRevuvu2 member runs, the event lock of the
// event-code queue, its worker threads, the two media objects it creates, and
// while playing the DirectSound device and buffers.
#pragma once
#include <windows.h>
#include <mmreg.h>
#include <dsound.h>
#include <ocidl.h>

#include <atomic>
#include <cstdint>

#include "com/bstr.h"
#include "com/comptr.h"
#include "com/dispatch.h"
#include "com/growable_array.h"
#include "com/handle.h"
#include "com/object.h"
#include "media/format_record.h"
#include "events/proxy.h"
#include "audio/output_device.h"
#include "audio/ring_writer.h"
#include "events/workers.h"
#include "control/flow.h"
#include "intake/intake.h"
#include "media/media_interfaces.h"
#include "tavelstrom.h"

class CRIRevuvu2 : public tavel::CComObjectRootEx<tavel::CComMultiThreadModel>,
                   public tavel::CComCoClass<CRIRevuvu2, &CLSID_RIRevuvu2>,
                   public ISupportErrorInfo,
                   public tavel::IConnectionPointContainerImpl<CRIRevuvu2>,
                   public CProxy_IRIRevuvu2Events<CRIRevuvu2>,
                   public tavel::IDispatchImpl<IRIRevuvu2, &IID_IRIRevuvu2, &LIBID_tavelstromLib, 1, 0>,
                   private tavel::IntakeHost {
public:
    using Interfaces = tavel::InterfaceList<tavel::Iface<IRIRevuvu2>, tavel::Iface<IDispatch, IRIRevuvu2>,
                                            tavel::Iface<ISupportErrorInfo>, tavel::Iface<IConnectionPointContainer>>;
    using ConnectionPoints = tavel::ConnectionPointList<CProxy_IRIRevuvu2Events<CRIRevuvu2>>;

    static const wchar_t* ProgId() noexcept { return L"tavelstrom.RIRevuvu2.1"; }

    CRIRevuvu2() noexcept;
    virtual ~CRIRevuvu2();
    CRIRevuvu2(const CRIRevuvu2&) = delete;
    CRIRevuvu2& operator=(const CRIRevuvu2&) = delete;

    HRESULT FinalConstruct() noexcept;
    void FinalRelease() noexcept;

    // ISupportErrorInfo
    STDMETHOD(InterfaceSupportsErrorInfo)(REFIID riid) noexcept override;

    // IRIRevuvu2
    STDMETHOD(get_WindowHandle)(LONGLONG* pVal) noexcept override;
    STDMETHOD(put_WindowHandle)(LONGLONG newVal) noexcept override;
    STDMETHOD(get_DevicesCount)(LONG* pVal) noexcept override;
    STDMETHOD(get_DeviceName)(LONG Device, BSTR* pVal) noexcept override;
    STDMETHOD(get_CurentDevice)(LONG* pVal) noexcept override;
    STDMETHOD(put_CurentDevice)(LONG newVal) noexcept override;
    STDMETHOD(get_audioFormat)(IUnknown** pVal) noexcept override;
    STDMETHOD(put_audioFormat)(IUnknown* newVal) noexcept override;
    STDMETHOD(IsStarted)(VARIANT_BOOL* Result) noexcept override;
    STDMETHOD(StartPlay)() noexcept override;
    STDMETHOD(StopPlay)() noexcept override;
    STDMETHOD(SendData)(IUnknown* Array) noexcept override;
    STDMETHOD(get_Volume)(LONG* pVal) noexcept override;
    STDMETHOD(put_Volume)(LONG newVal) noexcept override;
    STDMETHOD(get_VolumeBalance)(LONG* pVal) noexcept override;
    STDMETHOD(put_VolumeBalance)(LONG newVal) noexcept override;
    STDMETHOD(get_LevelDynamicRange)(LONG* pVal) noexcept override;
    STDMETHOD(put_LevelDynamicRange)(LONG newVal) noexcept override;
    STDMETHOD(get_LevelTimeRange)(LONG* pVal) noexcept override;
    STDMETHOD(put_LevelTimeRange)(LONG newVal) noexcept override;
    STDMETHOD(GetChannelLevel)(LONG Channel, LONG* Level) noexcept override;
    STDMETHOD(get_SampleRate)(LONG* pVal) noexcept override;
    STDMETHOD(get_Channels)(LONG* pVal) noexcept override;
    STDMETHOD(get_SampleSize)(LONG* pVal) noexcept override;
    STDMETHOD(get_DSBufferSize)(LONG* pVal) noexcept override;
    STDMETHOD(put_DSBufferSize)(LONG newVal) noexcept override;
    STDMETHOD(get_CurrentSample)(LONGLONG* pVal) noexcept override;
    STDMETHOD(get_CurrentTime)(DOUBLE* pVal) noexcept override;
    STDMETHOD(get_BufferDuration)(DOUBLE* pVal) noexcept override;
    STDMETHOD(get_SamplesSend)(LONGLONG* pVal) noexcept override;
    STDMETHOD(get_RequestInterval)(LONG* pVal) noexcept override;
    STDMETHOD(put_RequestInterval)(LONG newVal) noexcept override;
    STDMETHOD(get_RequestEnabled)(VARIANT_BOOL* pVal) noexcept override;
    STDMETHOD(put_RequestEnabled)(VARIANT_BOOL newVal) noexcept override;
    STDMETHOD(SetParam)(BSTR ParamName, VARIANT ParamValue) noexcept override;
    STDMETHOD(GetParam)(BSTR ParamName, VARIANT* ParamValue) noexcept override;
    STDMETHOD(DSRequest)() noexcept override;
    STDMETHOD(DSNotify)() noexcept override;

    // The last reference dropped on one of the object's own workers, or by a
    // thread inside one of its methods: destruction waits until that thread
    // has left the object. Called by the framework's Release.
    bool DeferDestruction(void (*destroy)(void*), void* object) noexcept;

    // The worker threads and the event-code queue.
    tavel::Workers& Workers() noexcept { return m_workers; }
    // The block queue and the frames sent in this run.
    tavel::Intake& Intake() noexcept { return m_intake; }
    // The device and primary buffer of the run.
    tavel::OutputDevice& Output() noexcept { return m_device; }
    // The ring buffer and the play position.
    tavel::RingWriter& Ring() noexcept { return m_ring; }

    // The object's own interface, for the calls it makes to itself.
    IRIRevuvu2* Self() noexcept { return static_cast<IRIRevuvu2*>(this); }

private:
    // The object lock, held for the whole of every IRIRevuvu2 member. The
    // blocks that records let go of while it was held are let go once the
    // outermost hold has been left (a block's Release is host code, which
    // must not run under the lock nor while the ring is being written).
    class ObjectLock {
    public:
        explicit ObjectLock(CRIRevuvu2& player) noexcept : m_player(&player) { player.m_objectLock.Enter(); }
        ~ObjectLock() { Unlock(); }
        ObjectLock(const ObjectLock&) = delete;
        ObjectLock& operator=(const ObjectLock&) = delete;
        void Unlock() noexcept {
            CRIRevuvu2* const player = m_player;
            if (!player) return;
            m_player = nullptr;
            tavel::BlockQueue::LetGoList letGo;
            if (player->m_objectLock.HeldOnce()) letGo = player->m_intake.Blocks().TakeLetGo();
            // The leave may end the player (a destruction deferred to it):
            // nothing of it is touched afterwards.
            player->m_objectLock.Leave();
            letGo.Release();
        }

    private:
        CRIRevuvu2* m_player;
    };

    // Tests that must hold the object lock, put a probe in place of a media
    // object or read a field no property reports do it through this class
    // (tests/support/control_internals.h), and only there.
    friend class ControlInternals;

    // ---- internal operations (object lock held by the caller)
    void BuildOutputFormat(DWORD samplesPerSec, LONG channels, LONG bitsPerSample, DWORD channelMask) noexcept;
    // The first-data step: creates the ring, applies the stored volume,
    // pre-fills it and starts looping playback. No host code runs in it:
    // the blocks it uses up are let go once the object lock is left.
    HRESULT StartRing() noexcept override;
    bool RingExists() const noexcept override;
    // Volume and balance reach the ring only while a run plays one.
    bool RingPlaying() const noexcept;
    // Ends the run in progress: the ring and the device released, the queue
    // emptied, its event codes dropped.
    void EndRun() noexcept;
    // The ring's device has stopped playing for good: the run ends, and
    // OnStopPlay says so.
    void EndRunOfGoneDevice() noexcept;
    // A block went into the queue: the stream is not dry.
    void BlockQueued() noexcept override;
    // Whether the run that was in progress when `run` was read from
    // m_runEnds has ended (or been replaced by a new one) since.
    bool RunEndedSince(uint32_t run) const noexcept override { return !m_started || m_runEnds != run; }

    // Fires one event code to every connected sink (dispatcher thread).
    HRESULT DispatchEventCode(LONG code, uint32_t run) noexcept;
    // What the workers call (tavel::WorkerCalls): the notification and the
    // request tick through the object's own interface, as any client would,
    // and one event code to the sinks. They take no reference: the release
    // stops the workers first.
    static void NotifyCall(void* object);
    static void RequestCall(void* object);
    static void CheckCall(void* object);
    // No notification for a while: a look at the ring that decides no
    // event, only whether its device has stopped playing for good.
    void CheckDevice() noexcept;
    static void FireCall(void* object, LONG code, uint32_t run);

    static BOOL CALLBACK EnumDevicesCallback(LPGUID guid, LPCWSTR description, LPCWSTR module, LPVOID context);

    // ---- player state, in declaration order
    // Set as the release begins: from then on nothing is opened or started.
    std::atomic<LONG> m_releasing{0};
    LONG m_currentDevice = -1;
    tavel::BstrList m_deviceNames;
    tavel::GrowableArray<GUID> m_deviceGuids;
    LONG m_volume = 0;
    tavel::CriticalSection m_objectLock;
    BYTE m_started = 0;
    tavel::ComPtr<IFormatConverter> m_converter;
    tavel::ComPtr<IAudioFormat> m_outputFormatObject;
    tavel::FormatRecord m_outputFormat{};
    tavel::FormatRecord m_playFormat{};
    LONG m_requestInterval = 0;
    VARIANT_BOOL m_requestEnabled = 0;
    LONG m_levelDynamicRange = 0;
    LONG m_levelTimeRange = 0;
    LONG m_notifyCountSetting = 0;
    LONG m_bufferMs = 0;
    HWND m_windowHandle = nullptr;
    // Raised by every StopPlay that ends a run. Code that calls out to a host
    // object (which may stop playback, or stop and start it, from inside its
    // method) reads it before the call and compares after.
    uint32_t m_runEnds = 0;

    // The dispatcher, the notification thread, the request timer and the
    // event-code queue (with the event lock, taken only after the object
    // lock).
    tavel::Workers m_workers;
    // The block queue, the frames sent and SendData's reading of one block.
    tavel::Intake m_intake;
    // The DirectSound objects of a run: the device with its primary buffer,
    // and the ring with the play position.
    tavel::OutputDevice m_device;
    tavel::RingWriter m_ring;
    // Flow control (the request tick and the buffer notification) and its
    // count of request ticks that found the stream dry.
    tavel::Flow m_flow;
    // The parts flow control reads and drives, and the state it decides by.
    tavel::FlowParts FlowPartsNow() noexcept;
    tavel::FlowState FlowStateNow() const noexcept;
};
