// Keeping a transport object allocated across a callback.  An owner may
// delete the object from inside one of its own callbacks: the object is then
// only marked dead, and the last guard to go deletes it.  The client, the
// server and the server's entries all use it; each has `int busy` (guards
// held) and `bool dead` (released while busy).
#ifndef TAVO_CALLBACK_GUARD_H
#define TAVO_CALLBACK_GUARD_H

#include <cassert>

namespace tavo {

template <typename T>
class callback_guard {
public:
    // obj may be null: the guard then holds nothing.
    explicit callback_guard(T *obj) noexcept : obj_(obj)
    {
        if (obj_ != nullptr) {
            ++obj_->busy;
        }
    }
    ~callback_guard()
    {
        if (obj_ == nullptr) {
            return;
        }
        assert(obj_->busy > 0 && "a guard leaves only what it entered");
        if (--obj_->busy == 0 && obj_->dead) {
            delete obj_;
        }
    }
    callback_guard(const callback_guard &) = delete;
    callback_guard &operator=(const callback_guard &) = delete;

private:
    T *obj_;
};

// Deletes obj now, or, while a guard holds it, marks it for the last guard.
template <typename T>
void release_when_idle(T *obj) noexcept
{
    obj->dead = true;
    if (obj->busy == 0) {
        delete obj;
    }
}

} // namespace tavo

#endif
