// The DirectSound playback devices, listed once when the control is created.
#include "control/player.h"

BOOL CALLBACK CRIRevuvu2::EnumDevicesCallback(LPGUID guid, LPCWSTR description, LPCWSTR, LPVOID context) {
    auto* self = static_cast<CRIRevuvu2*>(context);
    // Both lists move together: an entry that cannot be stored in full is
    // not stored at all, and enumeration goes on. The names' count is the
    // number of devices.
    tavel::UniqueBstr name;
    if (description) {
        name.Reset(::SysAllocString(description));
        if (!name.Get()) return TRUE;
    }
    if (FAILED(self->m_deviceNames.Reserve(self->m_deviceNames.Count() + 1)) ||
        FAILED(self->m_deviceGuids.Reserve(self->m_deviceGuids.Count() + 1)))
        return TRUE;
    self->m_deviceNames.Append(name);
    self->m_deviceGuids.Add(guid ? *guid : GUID_NULL);
    return TRUE;
}
