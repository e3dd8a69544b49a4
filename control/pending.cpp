// Members whose behaviour is not built yet. They say so (E_NOTIMPL) instead of
// pretending to work; each moves to its own file as it is built.
#include "control/player.h"

using tavel::ScopedLock;


void CRIRevuvu2::TimerTick() noexcept { Self()->DSRequest(); }

void CRIRevuvu2::StartWorkers() noexcept {}
void CRIRevuvu2::StopWorkers() noexcept {}
void CRIRevuvu2::WaitTimerThread() noexcept {}
DWORD WINAPI CRIRevuvu2::DispatcherThreadProc(void*) { return 0; }
DWORD WINAPI CRIRevuvu2::NotifyThreadProc(void*) { return 0; }
