// The few things tests reach inside a control that neither its interface nor
// its parts' accessors (Workers(), Intake(), Output(), Ring()) give: the
// object lock, to freeze the control while a test moves the scripted device
// or queues event codes as a worker would; the media objects, to put a probe
// in place of the converter or set the format object StartPlay reads; and
// the fields no property reports. Everything else a test checks through
// IRIRevuvu2.
#pragma once
#include "control/player.h"

class ControlInternals {
public:
    // The lock every IRIRevuvu2 member runs under (re-entrant).
    static tavel::CriticalSection& ObjectLock(CRIRevuvu2* c) noexcept { return c->m_objectLock; }
    // The format the ring plays, written by StartPlay; a test may set it to
    // decide what SendData converts.
    static tavel::FormatRecord& PlayFormat(CRIRevuvu2* c) noexcept { return c->m_playFormat; }
    // The format of the primary buffer, as the control built it.
    static const tavel::FormatRecord& OutputFormat(CRIRevuvu2* c) noexcept { return c->m_outputFormat; }
    // Request ticks in a row that found the stream dry.
    static LONG StarvedTicks(CRIRevuvu2* c) noexcept { return c->m_flow.StarvedTicks(); }
    // The control's own converter; a test may attach a scripted one.
    static tavel::ComPtr<IFormatConverter>& Converter(CRIRevuvu2* c) noexcept { return c->m_converter; }
    // The control's own format object, which StartPlay reads the output
    // format from.
    static IAudioFormat* OutputFormatObject(CRIRevuvu2* c) noexcept { return c->m_outputFormatObject.Get(); }
    // The device GUIDs, index for index beside the names DeviceName reports.
    static const tavel::GrowableArray<GUID>& DeviceGuids(CRIRevuvu2* c) noexcept { return c->m_deviceGuids; }
    // How many notification positions the next ring gets.
    static LONG NotifyCountSetting(CRIRevuvu2* c) noexcept { return c->m_notifyCountSetting; }
    // The volume a new ring is given, as stored (Volume reads the ring).
    static LONG StoredVolume(CRIRevuvu2* c) noexcept { return c->m_volume; }
    // The notification thread's check when no notification has come.
    static void CheckDevice(CRIRevuvu2* c) noexcept { c->CheckDevice(); }
};
