/* A program that uses tavo alone: one timer that stops the loop. */
#include <stdio.h>
#include <tavo.h>

static int on_timer(struct tavo_thread *ev)
{
    tavo_master_stop(ev->master);
    return 0;
}

int main(void)
{
    struct tavo_master *master = tavo_master_create();
    struct tavo_thread timer = {0};
    if (master == NULL) {
        return 1;
    }
    if (tavo_thread_insert_timer(master, &timer, on_timer, NULL, 0, 1) < 0 ||
        tavo_master_run(master) != 0) {
        tavo_master_destroy(master);
        return 1;
    }
    tavo_master_destroy(master);
    printf("tavo %s: timer fired\n", tavo_version());
    return 0;
}
