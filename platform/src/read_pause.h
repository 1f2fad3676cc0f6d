// Back-pressure on a connection's receive side: while paused, its socket is
// not read and no frame is handed over, so a peer that does not read its
// replies cannot make its requests be parsed and answered into the void.
// What was buffered before the pause waits; on resume it is handed over from
// the loop, never from within the call that resumed.
#ifndef TAVO_READ_PAUSE_H
#define TAVO_READ_PAUSE_H

#include "tavo_types.h"

namespace tavo {

struct read_pause {
    bool paused = false;
    tavo_thread kick{}; // hands over what waited, after a resume
};

// Stops or resumes reading fd.  A resume arms `kick` (at once, from the
// loop) with on_kick and arg, for the frames that waited.
void read_pause_set(read_pause *rp, tavo_master *m, int fd, bool paused, tavo_thread_func on_kick,
                    void *arg);
// Hands over what waits from the loop, at its next turn (unless paused).
void read_pause_kick(read_pause *rp, tavo_master *m, tavo_thread_func on_kick, void *arg);
// Before the connection closes: nothing more is handed over.
void read_pause_release(read_pause *rp);

} // namespace tavo

#endif
