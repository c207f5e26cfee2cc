// The framework's heap and reference counting, so a host can see a job left nothing behind.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <new>
#include <utility>

namespace WKit {

// The framework's heap. Every framework object and the plug-in's texts and lists come from here;
// the live count lets a host see that a job left nothing behind.
void* allocate(std::size_t size);
void deallocate(void* p, std::size_t size) noexcept;
std::size_t liveAllocations();

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
      throw std::bad_array_new_length();
    return static_cast<T*>(WKit::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { WKit::deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

// Root of every framework object; allocates them on the framework's heap.
class Base {
 public:
  virtual ~Base() = default;
  static void* operator new(std::size_t size) { return WKit::allocate(size); }
  static void operator delete(void* p, std::size_t size) noexcept { WKit::deallocate(p, size); }
};

// Intrusive count; the release of the last reference destroys the object.
class RefCount : public virtual Base {
 public:
  void addRef() const noexcept { count_.fetch_add(1, std::memory_order_relaxed); }
  void release() const noexcept {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }
  long refCount() const noexcept { return count_.load(std::memory_order_relaxed); }

 protected:
  RefCount() = default;
  RefCount(const RefCount&) noexcept {}
  RefCount& operator=(const RefCount&) noexcept { return *this; }

 private:
  mutable std::atomic<long> count_{0};
};

template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  Ref(T* p) : p_(p) {
    if (p_)
      p_->addRef();
  }
  Ref(const Ref& o) : Ref(o.p_) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U>
  Ref(const Ref<U>& o) : Ref(o.get()) {}
  ~Ref() { reset(); }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  void reset() {
    if (T* p = std::exchange(p_, nullptr))
      p->release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const Ref& o) const { return p_ == o.p_; }

  template <class U>
  Ref<U> as() const {
    return Ref<U>(dynamic_cast<U*>(p_));
  }

 private:
  T* p_ = nullptr;
};

template <class T, class... A>
Ref<T> makeRef(A&&... args) {
  return Ref<T>(new T(std::forward<A>(args)...));
}

}  // namespace WKit
