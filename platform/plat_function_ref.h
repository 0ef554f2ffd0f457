// A non-owning view of a callable, for "run this under the lock" operations
// on the cyclic paths: unlike std::function it never copies the callable nor
// allocates, whatever a lambda captures. The view must not outlive the
// callable it was made from; it is meant as a parameter that is called
// before the function taking it returns.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace vexa::plat {

template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& callable) noexcept  // NOLINT(google-explicit-constructor): a view, as std::function converts
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* object, Args... args) -> R {
          return std::invoke(*static_cast<std::remove_reference_t<F>*>(object), std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

}  // namespace vexa::plat
