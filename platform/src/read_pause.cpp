#include "read_pause.h"

#include "master_internal.h"
#include "tavo.h"

namespace tavo {

void read_pause_set(read_pause *rp, tavo_master *m, int fd, bool paused, tavo_thread_func on_kick,
                    void *arg)
{
    if (rp->paused == paused) {
        return;
    }
    rp->paused = paused;
    // Read interest only: the connection's write events keep theirs, and a
    // hang-up is reported to the handler whatever the interest.
    io_want(m, fd, !paused, false);
    if (paused) {
        tavo_thread_cancel(&rp->kick);
    } else if (rp->kick.armed == 0) {
        tavo_thread_insert_timer(m, &rp->kick, on_kick, arg, 0, 0);
    }
}

void read_pause_kick(read_pause *rp, tavo_master *m, tavo_thread_func on_kick, void *arg)
{
    if (!rp->paused && rp->kick.armed == 0) {
        tavo_thread_insert_timer(m, &rp->kick, on_kick, arg, 0, 0);
    }
}

void read_pause_release(read_pause *rp)
{
    tavo_thread_cancel(&rp->kick);
    rp->paused = false;
}

} // namespace tavo
