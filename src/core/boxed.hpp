#pragma once
// Boxed<T>: one area's settings, with value semantics, behind a pointer, so
// that the holder (Config) names the area's struct without its header. Only
// the holder's special members, defined where T is complete, create, copy and
// destroy it; reading a field needs the area's own header. A move copies:
// settings are small, and a moved-from Config stays readable.
#include <memory>

namespace pagelark {

template <class T>
class Boxed {
public:
    Boxed() : p_(std::make_unique<T>()) {}
    Boxed(const Boxed& o) : p_(std::make_unique<T>(*o.p_)) {}
    Boxed& operator=(const Boxed& o) {
        if (this != &o) *p_ = *o.p_;
        return *this;
    }
    ~Boxed() = default;

    T& operator*() noexcept { return *p_; }
    const T& operator*() const noexcept { return *p_; }
    T* operator->() noexcept { return p_.get(); }
    const T* operator->() const noexcept { return p_.get(); }

private:
    std::unique_ptr<T> p_;
};

}  // namespace pagelark
