// The request timer's tick: a request decision on the timer's thread.
#include "control/player.h"

void CRIRevuvu2::TimerTick() noexcept {
    Self()->DSRequest();
    LeaveIfReleased();
}
