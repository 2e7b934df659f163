// An allocator whose value-initialisation leaves the element as it is: a
// vector of n numbers that a pass then writes in full is sized without
// first filling it with zeros.
#pragma once

#include <memory>
#include <new>
#include <utility>

namespace tlm {

template <class T>
struct uninitialised_allocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = uninitialised_allocator<U>;
    };
    uninitialised_allocator() = default;
    template <class U>
    uninitialised_allocator(const uninitialised_allocator<U>&) noexcept {}

    // resize(n) and vector(n): default-initialised, so trivial types keep
    // whatever the memory held.
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T, class U>
bool operator==(const uninitialised_allocator<T>&, const uninitialised_allocator<U>&) {
    return true;
}
template <class T, class U>
bool operator!=(const uninitialised_allocator<T>&, const uninitialised_allocator<U>&) {
    return false;
}

}  // namespace tlm
