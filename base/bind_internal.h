// How BindOnce / BindRepeating build a callback state. Include base/bind.h
// instead.
//
// Every binding site instantiates a BindState<Functor, Bound...>: the
// CallbackState header followed by the functor and the bound arguments in one
// allocation. The Invoker of that state unpacks the bound arguments (moved out
// for a once callback, passed as const lvalues for a repeating one), appends
// the run arguments and calls the functor. A method whose receiver is bound as
// a WeakPtr gets the weak cancellation query and is skipped once the receiver
// is gone.
#ifndef BASE_BIND_INTERNAL_H_
#define BASE_BIND_INTERNAL_H_

#include <stddef.h>

#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/callback.h"
#include "base/callback_internal.h"
#include "base/memory/weak_ptr.h"

namespace base {
namespace internal {

enum class CallbackKind { kOnce, kRepeating };

// A raw pointer the caller promises outlives the callback.
template <typename T>
class UnretainedWrapper {
 public:
  explicit UnretainedWrapper(T* ptr) : ptr_(ptr) {}
  T* get() const { return ptr_; }

 private:
  T* ptr_;
};

template <typename... Types>
struct TypeList {};

// The list without its first |n| types.
template <size_t n, typename List>
struct DropTypeListItem;
template <size_t n, typename T, typename... Rest>
struct DropTypeListItem<n, TypeList<T, Rest...>>
    : DropTypeListItem<n - 1, TypeList<Rest...>> {};
template <typename T, typename... Rest>
struct DropTypeListItem<0, TypeList<T, Rest...>> {
  using Type = TypeList<T, Rest...>;
};
template <>
struct DropTypeListItem<0, TypeList<>> {
  using Type = TypeList<>;
};

template <typename R, typename List>
struct MakeRunType;
template <typename R, typename... Params>
struct MakeRunType<R, TypeList<Params...>> {
  using Type = R(Params...);
};

template <typename RunType>
struct RunTypeTraits;
template <typename R, typename... Params>
struct RunTypeTraits<R(Params...)> {
  using ReturnType = R;
  using ParamList = TypeList<Params...>;
  static constexpr size_t kArity = sizeof...(Params);
};

// The run type of a lambda or functor class, from its call operator.
template <typename CallOperator>
struct CallOperatorRunType;
template <typename R, typename C, typename... Params>
struct CallOperatorRunType<R (C::*)(Params...)> {
  using Type = R(Params...);
};
template <typename R, typename C, typename... Params>
struct CallOperatorRunType<R (C::*)(Params...) const> {
  using Type = R(Params...);
};
template <typename R, typename C, typename... Params>
struct CallOperatorRunType<R (C::*)(Params...) noexcept> {
  using Type = R(Params...);
};
template <typename R, typename C, typename... Params>
struct CallOperatorRunType<R (C::*)(Params...) const noexcept> {
  using Type = R(Params...);
};

// RunType: the full signature, a method's receiver pointer first.
template <typename Functor, typename = void>
struct FunctorTraits;

template <typename R, typename... Params>
struct FunctorTraits<R (*)(Params...)> {
  using RunType = R(Params...);
  static constexpr bool kIsMethod = false;
};
template <typename R, typename... Params>
struct FunctorTraits<R (*)(Params...) noexcept>
    : FunctorTraits<R (*)(Params...)> {};

template <typename R, typename C, typename... Params>
struct FunctorTraits<R (C::*)(Params...)> {
  using RunType = R(C*, Params...);
  static constexpr bool kIsMethod = true;
};
template <typename R, typename C, typename... Params>
struct FunctorTraits<R (C::*)(Params...) const> {
  using RunType = R(const C*, Params...);
  static constexpr bool kIsMethod = true;
};
template <typename R, typename C, typename... Params>
struct FunctorTraits<R (C::*)(Params...) noexcept>
    : FunctorTraits<R (C::*)(Params...)> {};
template <typename R, typename C, typename... Params>
struct FunctorTraits<R (C::*)(Params...) const noexcept>
    : FunctorTraits<R (C::*)(Params...) const> {};

template <typename Functor>
struct FunctorTraits<Functor, std::void_t<decltype(&Functor::operator())>> {
  using RunType =
      typename CallOperatorRunType<decltype(&Functor::operator())>::Type;
  static constexpr bool kIsMethod = false;
};

template <typename T>
struct IsWeakPtr : std::false_type {};
template <typename T>
struct IsWeakPtr<WeakPtr<T>> : std::true_type {};

// Whether the first bound argument is a method receiver of the given kind.
template <bool is_method, typename... Bound>
struct IsWeakMethod : std::false_type {};
template <typename First, typename... Rest>
struct IsWeakMethod<true, First, Rest...> : IsWeakPtr<std::decay_t<First>> {};

template <bool is_method, typename... Bound>
struct HasRawPointerReceiver : std::false_type {};
template <typename First, typename... Rest>
struct HasRawPointerReceiver<true, First, Rest...>
    : std::is_pointer<std::decay_t<First>> {};

// A once callback moves bound values into the call; a repeating one lends
// them as const lvalues so the next run finds them intact.
template <CallbackKind kind, typename T>
decltype(auto) PassBound(T& value) {
  if constexpr (kind == CallbackKind::kOnce)
    return std::move(value);
  else
    return std::as_const(value);
}

template <typename T>
struct BoundArgUnwrapper {
  template <typename U>
  static U&& Unwrap(U&& value) {
    return std::forward<U>(value);
  }
};
template <typename T>
struct BoundArgUnwrapper<UnretainedWrapper<T>> {
  static T* Unwrap(const UnretainedWrapper<T>& value) { return value.get(); }
};

// What a bound value of type Bound arrives as in the call.
template <CallbackKind kind, typename Bound>
using PassedBoundType = decltype(BoundArgUnwrapper<Bound>::Unwrap(
    PassBound<kind>(std::declval<Bound&>())));

// Whether every bound value (the receiver aside) can initialise its
// parameter.
template <CallbackKind kind,
          bool is_method,
          typename ParamList,
          typename BoundList,
          typename Indices>
struct BoundArgsUsable;
template <CallbackKind kind,
          bool is_method,
          typename... Params,
          typename... Bound,
          size_t... I>
struct BoundArgsUsable<kind,
                       is_method,
                       TypeList<Params...>,
                       TypeList<Bound...>,
                       std::index_sequence<I...>> {
  static constexpr bool value =
      (((is_method && I == 0) ||
        std::is_constructible_v<std::tuple_element_t<I, std::tuple<Params...>>,
                                PassedBoundType<kind, Bound>>)&&...);
};

// The callback state of one binding site: the header, then the functor, then
// the bound arguments.
template <typename Functor, typename... Bound>
class BindState final : public CallbackState {
 public:
  template <typename F, typename... Args>
  BindState(InvokeFuncStorage invoke,
            CancellationQueryFunc query,
            F&& functor,
            Args&&... args)
      : CallbackState(invoke, &Destroy, query),
        functor_(std::forward<F>(functor)),
        bound_args_(std::forward<Args>(args)...) {}

  Functor functor_;
  std::tuple<Bound...> bound_args_;

 private:
  ~BindState() = default;

  static void Destroy(CallbackState* self) {
    delete static_cast<BindState*>(self);
  }
};

template <CallbackKind kind,
          bool is_weak_method,
          typename State,
          typename UnboundRunType>
struct Invoker;

template <CallbackKind kind,
          bool is_weak_method,
          typename Functor,
          typename... Bound,
          typename R,
          typename... Unbound>
struct Invoker<kind,
               is_weak_method,
               BindState<Functor, Bound...>,
               R(Unbound...)> {
  using State = BindState<Functor, Bound...>;

  // Matches OnceCallback<R(Unbound...)>::InvokeFunc.
  static R Run(CallbackState* base, Unbound&&... unbound) {
    State* state = static_cast<State*>(base);
    if constexpr (is_weak_method) {
      return RunOnWeakReceiver(state,
                               std::make_index_sequence<sizeof...(Bound) - 1>(),
                               std::forward<Unbound>(unbound)...);
    } else {
      return RunBound(state, std::index_sequence_for<Bound...>(),
                      std::forward<Unbound>(unbound)...);
    }
  }

 private:
  template <size_t... I>
  static R RunBound(State* state,
                    std::index_sequence<I...>,
                    Unbound&&... unbound) {
    return std::invoke(PassBound<kind>(state->functor_),
                       BoundArgUnwrapper<Bound>::Unwrap(
                           PassBound<kind>(std::get<I>(state->bound_args_)))...,
                       std::forward<Unbound>(unbound)...);
  }

  // The receiver is read once; a gone receiver means the call is skipped.
  // |I| indexes the bound arguments after the receiver.
  template <size_t... I>
  static void RunOnWeakReceiver(State* state,
                                std::index_sequence<I...>,
                                Unbound&&... unbound) {
    auto* receiver = std::get<0>(state->bound_args_).get();
    if (!receiver)
      return;
    std::invoke(
        PassBound<kind>(state->functor_), receiver,
        BoundArgUnwrapper<std::tuple_element_t<I + 1, std::tuple<Bound...>>>::
            Unwrap(PassBound<kind>(std::get<I + 1>(state->bound_args_)))...,
        std::forward<Unbound>(unbound)...);
  }
};

// The cancellation query of a method bound to a WeakPtr receiver.
template <typename State>
bool QueryWeakReceiver(const CallbackState* base, CancellationQueryMode mode) {
  const auto& receiver =
      std::get<0>(static_cast<const State*>(base)->bound_args_);
  if (mode == CancellationQueryMode::kIsCancelled)
    return receiver.get() == nullptr;
  return receiver.MaybeValid();
}

template <template <typename> class CallbackType,
          CallbackKind kind,
          typename Functor,
          typename... Args>
auto BindImpl(Functor&& functor, Args&&... args) {
  using FunctorType = std::decay_t<Functor>;
  using Traits = FunctorTraits<FunctorType>;
  using Run = RunTypeTraits<typename Traits::RunType>;
  constexpr bool kIsMethod = Traits::kIsMethod;
  constexpr bool kIsWeakMethod = IsWeakMethod<kIsMethod, Args...>::value;

  static_assert(sizeof...(Args) <= Run::kArity,
                "more bound arguments than the function has parameters");
  static_assert(!HasRawPointerReceiver<kIsMethod, Args...>::value,
                "bind a method's receiver as Unretained(ptr), a WeakPtr or a "
                "RefPtr");
  static_assert(!kIsWeakMethod || std::is_void_v<typename Run::ReturnType>,
                "a method bound to a WeakPtr may be skipped, so it must "
                "return void");
  static_assert(
      BoundArgsUsable<kind, kIsMethod, typename Run::ParamList,
                      TypeList<std::decay_t<Args>...>,
                      std::index_sequence_for<Args...>>::value,
      "a bound value cannot initialise its parameter: a once callback "
      "passes bound values as rvalues, a repeating one as const lvalues, and "
      "non-const reference parameters cannot be bound");

  using UnboundRunType = typename MakeRunType<
      typename Run::ReturnType,
      typename DropTypeListItem<sizeof...(Args),
                                typename Run::ParamList>::Type>::Type;
  using State = BindState<FunctorType, std::decay_t<Args>...>;
  using Result = CallbackType<UnboundRunType>;

  typename Result::InvokeFunc invoke =
      &Invoker<kind, kIsWeakMethod, State, UnboundRunType>::Run;
  CallbackState::CancellationQueryFunc query = &DefaultCancellationQuery;
  if constexpr (kIsWeakMethod)
    query = &QueryWeakReceiver<State>;
  return Result(new State(
      reinterpret_cast<CallbackState::InvokeFuncStorage>(invoke), query,
      std::forward<Functor>(functor), std::forward<Args>(args)...));
}

}  // namespace internal
}  // namespace base

#endif  // BASE_BIND_INTERNAL_H_
