#pragma once
// Holder<T>: one part of the process-wide state, owned by AppState (or its
// Process base) and made and ended by its own area's code, so that the
// owner's files need none of the area's headers.
#include <utility>

namespace pagelark {

// A holder as its area made it: the object, and the area's own way to end it.
template <class T>
struct Built {
    T* object = nullptr;
    void (*destroy)(T*) noexcept = nullptr;
};

// For a builder, where T is complete: a T made from `args`.
template <class T, class... A>
Built<T> built(A&&... args) {
    return {new T(std::forward<A>(args)...), [](T* p) noexcept { delete p; }};
}

// One area's state, owned by AppState and ended by its area's code.
template <class T>
class Holder {
public:
    explicit Holder(Built<T> b) noexcept : b_(b) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() {
        if (b_.object) b_.destroy(b_.object);
    }

    T* get() const noexcept { return b_.object; }
    T* operator->() const noexcept { return b_.object; }
    T& operator*() const noexcept { return *b_.object; }
    explicit operator bool() const noexcept { return b_.object != nullptr; }

private:
    Built<T> b_;
};

}  // namespace pagelark
