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

#include "com/comptr.h"
#include "com/dispatch.h"
#include "com/growable_array.h"
#include "com/handle.h"
#include "com/object.h"
#include "control/format_record.h"
#include "events/proxy.h"
#include "events/timer.h"
#include "media/media_interfaces.h"
#include "tavelstrom.h"

// One queued block: a private heap copy of a block's bytes with a read cursor.
struct DataBlockRecord {
    BYTE* data;          // start of the copy
    BYTE* cursor;        // next byte to go into the ring buffer
    LONG remaining;      // bytes not yet written to the ring buffer
    IDataBlock* block;   // the block the bytes came from; released with the record
};

class CRIRevuvu2 : public tavel::CComObjectRootEx<tavel::CComMultiThreadModel>,
                   public tavel::CComCoClass<CRIRevuvu2, &CLSID_RIRevuvu2>,
                   public ISupportErrorInfo,
                   public tavel::IConnectionPointContainerImpl<CRIRevuvu2>,
                   public CProxy_IRIRevuvu2Events<CRIRevuvu2>,
                   public CTimer<CRIRevuvu2, IRIRevuvu2, &IID_IRIRevuvu2>,
                   public tavel::IDispatchImpl<IRIRevuvu2, &IID_IRIRevuvu2, &LIBID_tavelstromLib, 1, 0> {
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

    // The request timer's tick.
    void TimerTick() noexcept override;

    // ---- internal operations (object lock held by the caller)
    void BuildOutputFormat(DWORD samplesPerSec, LONG channels, LONG bitsPerSample, DWORD channelMask) noexcept;
    HRESULT OpenDevice() noexcept;
    HRESULT CreateRingBuffer() noexcept;
    // Writes at most two notification intervals, and at most roomBytes.
    void WriteRingBuffer(DWORD roomBytes = 0xFFFFFFFFu) noexcept;
    bool CopyIntoRing(const BYTE* source, DWORD bytes) noexcept;
    void AccountWrite(DataBlockRecord* head, DWORD bytes) noexcept;
    void UpdatePlayPosition() noexcept;
    void ApplyPlayPosition(DWORD playCursor, DWORD writeCursor) noexcept;
    void ClearRing(DWORD offset, DWORD bytes) noexcept;
    // Bytes between the play cursor and the write offset while written frames
    // wait to be played; 0 once everything written has played (the write
    // offset may then be a lap behind).
    DWORD UnplayedBytes(DWORD playCursor) const noexcept;
    HRESULT QueueBlock(const BYTE* bytes, LONG size, IDataBlock* block) noexcept;
    HRESULT RemoveHeadBlock() noexcept;
    void ClearBlockQueue() noexcept;
    tavel::ComPtr<IDataBlock> NextConverted() noexcept;
    HRESULT IntakeBlock(IUnknown* array, bool& ringFailed) noexcept;
    HRESULT StartRing(uint32_t run) noexcept;
    // Returns once the opened device has begun mixing (its own cursor has
    // moved since OpenDevice), or after a short bound.
    void WaitForDeviceMixing() noexcept;
    // Whether the run that was in progress when `run` was read from
    // m_runEnds has ended (or been replaced by a new one) since.
    bool RunEndedSince(uint32_t run) const noexcept { return !m_started || m_runEnds != run; }

    // Event-code queue: pushed under the object lock, popped by the dispatcher.
    HRESULT PushEventCode(LONG code) noexcept;
    LONG PopEventCode() noexcept;

    // Worker threads: started at the end of FinalConstruct, stopped by FinalRelease.
    void StartWorkers() noexcept;
    void StopWorkers() noexcept;
    void WaitTimerThread() noexcept;
    HRESULT DispatchEventCode(LONG code) noexcept;
    // The last reference dropped on one of the object's own workers, or by a
    // thread inside one of its methods: destruction waits until that thread
    // has left the object.
    bool DeferDestruction(void (*destroy)(void*), void* object) noexcept;
    bool IsOwnWorker(DWORD threadId) const noexcept;
    // Called by each worker after every call into the object: when that call
    // dropped the last reference, the object is destroyed here and the thread
    // ends without returning.
    void LeaveIfReleased() noexcept;
    void (*m_pendingDestroy)(void*) = nullptr;
    void* m_pendingDestroyObject = nullptr;
    std::atomic<DWORD> m_pendingDestroyThread{0};
    // Set as the release begins: from then on nothing is opened or started.
    std::atomic<LONG> m_releasing{0};

    static BOOL CALLBACK EnumDevicesCallback(LPGUID guid, LPCWSTR description, LPCWSTR module, LPVOID context);
    static DWORD WINAPI DispatcherThreadProc(void* object);
    static DWORD WINAPI NotifyThreadProc(void* object);

    // The object's own interface, for the calls it makes to itself.
    IRIRevuvu2* Self() noexcept { return static_cast<IRIRevuvu2*>(this); }

    // Tests see every queued code at the moment it is queued (called outside
    // the event lock, under the object lock).
    void (*m_eventObserver)(void* context, LONG code) = nullptr;
    void* m_eventObserverContext = nullptr;

    // ---- player state, in declaration order
    LONG m_deviceCount = 0;
    LONG m_currentDevice = -1;
    tavel::GrowableArray<BSTR> m_deviceNames;
    tavel::GrowableArray<GUID> m_deviceGuids;
    LONG m_volume = 0;
    std::atomic<LONG> m_stopThreads{0};
    tavel::CriticalSection m_objectLock;
    LONG m_notifyCount = 0;
    tavel::CriticalSection m_eventLock;
    HANDLE m_dispatcherThread = nullptr;
    HANDLE m_dispatchEvent = nullptr;
    DWORD m_dispatcherThreadId = 0;
    tavel::GrowableArray<LONG> m_eventCodes;
    HANDLE m_notifyThread = nullptr;
    HANDLE m_notifyEvent = nullptr;
    DWORD m_notifyThreadId = 0;
    DWORD m_writeOffset = 0;
    BYTE m_started = 0;
    LONG m_starvedTicks = 0;
    IFormatConverter* m_converter = nullptr;
    IAudioFormat* m_outputFormatObject = nullptr;
    tavel::FormatRecord m_outputFormat{};
    tavel::FormatRecord m_playFormat{};
    tavel::FormatRecord m_lastBlockFormat{};
    IDirectSound8* m_directSound = nullptr;
    IDirectSoundBuffer* m_primaryBuffer = nullptr;
    IDirectSoundBuffer* m_buffer = nullptr;
    IDirectSoundNotify* m_bufferNotify = nullptr;
    // The primary buffer's cursors as OpenDevice left them (when readable).
    bool m_deviceCursorsKnown = false;
    DWORD m_deviceOpenPlayCursor = 0;
    DWORD m_deviceOpenWriteCursor = 0;
    LONG m_requestInterval = 0;
    VARIANT_BOOL m_requestEnabled = 0;
    LONG m_levelDynamicRange = 0;
    LONG m_levelTimeRange = 0;
    int64_t m_samplesSent = 0;
    int64_t m_samplesPlayed = 0;
    int64_t m_samplesWritten = 0;
    DWORD m_lastPlayCursor = 0;
    DWORD m_silenceAheadBytes = 0;  // between the play cursor and where writing resumed after running dry
    DWORD m_dataBeforeSilenceBytes = 0;  // frames of ours still to play before that silence
    LONG m_notifyCountSetting = 0;
    DWORD m_bufferBytes = 0;
    DWORD m_notifyBytes = 0;
    LONG m_bufferMs = 0;
    DWORD m_queuedBytes = 0;
    tavel::GrowableArray<DataBlockRecord*> m_blocks;
    HWND m_windowHandle = nullptr;
    // Raised by every StopPlay that ends a run. Code that calls out to a host
    // object (which may stop playback, or stop and start it, from inside its
    // method) reads it before the call and compares after.
    uint32_t m_runEnds = 0;
    // Set while SendData reads a block; only the thread holding the object
    // lock can find it set, and only from inside a host object's method.
    bool m_readingBlock = false;
};
