// The library obtains all its memory from malloc, as its records are, so
// that one failing allocator is a failing library: a standard container
// keeps its nodes through malloc_allocator, and single objects are made and
// destroyed with malloc_new and malloc_delete.
#ifndef PWD_POLICY_COMMON_MALLOC_ALLOCATOR_H
#define PWD_POLICY_COMMON_MALLOC_ALLOCATOR_H

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace pwd_policy {

template <class T>
struct malloc_allocator {
    using value_type = T;

    malloc_allocator() noexcept = default;
    template <class U>
    malloc_allocator(const malloc_allocator<U> &) noexcept
    {
    }

    T *allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_alloc();
        }
        void *p = std::malloc(n * sizeof(T));
        if (p == nullptr) {
            throw std::bad_alloc();
        }
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t) noexcept { std::free(p); }

    template <class U>
    bool operator==(const malloc_allocator<U> &) const noexcept
    {
        return true;
    }
};

// A T constructed in malloc'd memory, or null when there is none (or its
// constructor throws).
template <class T, class... Args>
T *malloc_new(Args &&...args) noexcept
{
    void *p = std::malloc(sizeof(T));
    if (p == nullptr) {
        return nullptr;
    }
    try {
        return new (p) T(std::forward<Args>(args)...);
    } catch (...) {
        std::free(p);
        return nullptr;
    }
}

template <class T>
void malloc_delete(T *p) noexcept
{
    if (p != nullptr) {
        p->~T();
        std::free(p);
    }
}

template <class T>
struct malloc_deleter {
    void operator()(T *p) const noexcept { malloc_delete(p); }
};

} // namespace pwd_policy

#endif
