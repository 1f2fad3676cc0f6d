// Replies held back until the updates they answer are stored.
//
// A held reply's connection may end before its reply goes out, and the
// library frees a server entry in more than one place.  Every one of them
// frees it through pwd_policy_server_free_mse, which cancels each event of
// the master that carries the entry as its argument; so an idle timer armed
// with the entry as argument tells, while still armed, that the entry lives.
#ifndef TOOLS_SERVER_STATE_HELD_REPLIES_H
#define TOOLS_SERVER_STATE_HELD_REPLIES_H

#include <cstdint>
#include <memory>
#include <vector>

#include "pwd_policy.h"
#include "tavo.h"

namespace tools {

struct HeldReply {
    HeldReply() = default;
    HeldReply(uint32_t id, const pwd_policy_service &reply)
        : msg_id(id), is_service(true), service(reply)
    {
    }
    HeldReply(uint32_t id, const pwd_policy_msg_cfg_info &reply) : msg_id(id), cfg(reply) {}

    uint32_t msg_id = 0;
    bool is_service = false;     // a registration reply, else a configuration reply
    pwd_policy_service service{};
    pwd_policy_msg_cfg_info cfg{};
};

class HeldReplies {
public:
    explicit HeldReplies(struct tavo_master *master) : master_(master) {}
    ~HeldReplies() { forget(); }
    HeldReplies(const HeldReplies &) = delete;
    HeldReplies &operator=(const HeldReplies &) = delete;

    // False when the entry cannot be watched (no memory): nothing is held.
    bool hold(pwd_policy_mse *mse, const HeldReply &reply);
    bool empty() const { return items_.empty(); }
    // Nothing held and no entry watched: release would do nothing.
    bool idle() const { return used_ == 0 && items_.empty(); }
    size_t size() const { return items_.size(); }

    // fn(mse, reply) for every reply whose entry still lives, in the order
    // they were held; then nothing is held.
    template <typename Fn>
    void release(Fn &&fn)
    {
        for (const Item &item : items_) {
            const Watch &w = *watches_[item.watch];
            if (w.ev.armed != 0) {
                fn(w.mse, item.reply);
            }
        }
        forget();
    }

    // fn(mse) once for every entry that still lives and had a reply held;
    // then nothing is held.  fn may free the entry.  Allocates nothing, so
    // it serves when memory ran out.
    template <typename Fn>
    void release_entries(Fn &&fn)
    {
        for (size_t i = 0; i < used_; ++i) {
            if (watches_[i]->ev.armed == 0) {
                continue; // freed, or named already
            }
            pwd_policy_mse *mse = watches_[i]->mse;
            // Every watch of this entry ends before fn may free it.
            for (size_t k = i; k < used_; ++k) {
                if (watches_[k]->mse == mse && watches_[k]->ev.armed != 0) {
                    tavo_thread_cancel(&watches_[k]->ev);
                }
            }
            fn(mse);
        }
        forget();
    }

private:
    struct Watch {
        struct tavo_thread ev {};
        pwd_policy_mse *mse = nullptr;
    };
    struct Item {
        size_t watch;
        HeldReply reply;
    };
    void forget();

    struct tavo_master *master_;
    std::vector<std::unique_ptr<Watch>> watches_; // kept for reuse; used_ armed
    size_t used_ = 0;
    std::vector<Item> items_;
};

} // namespace tools

#endif
