#pragma once
// One owner for a handle of a C library, released by that library's own
// function on every path. `Release` may take the handle itself
// (sws_freeContext, SDL_DestroyWindow) or, when it cannot, its address
// (av_frame_free, avformat_close_input).
#include <memory>
#include <type_traits>

namespace crn {

template <auto Release>
struct HandleRelease {
  template <class T>
  void operator()(T* handle) const noexcept {
    if constexpr (std::is_invocable_v<decltype(Release), T*>)
      Release(handle);
    else
      Release(&handle);
  }
};

template <class T, auto Release>
using UniqueHandle = std::unique_ptr<T, HandleRelease<Release>>;

template <class Member>
struct MemberOwner;
template <class Class, class Type>
struct MemberOwner<Type Class::*> {
  using type = Class;
};

// The same for a library that hands its functions out in a table at run
// time (ONNX Runtime's API struct): `Release` names the table's member, and
// each owner keeps the table its handle came from.
template <auto Release>
struct TableHandleRelease {
  const typename MemberOwner<decltype(Release)>::type* Functions = nullptr;

  template <class T>
  void operator()(T* handle) const noexcept {
    (Functions->*Release)(handle);
  }
};

template <class T, auto Release>
using UniqueTableHandle = std::unique_ptr<T, TableHandleRelease<Release>>;

// Lets a function that hands a handle out through `T**` fill an owner,
// which takes the handle when the full expression ends:
// `Create(..., crn::HandleOut(owner))`. A handle the owner held before is
// released.
template <class Owner>
class HandleOut {
 public:
  explicit HandleOut(Owner& owner) : FOwner(owner) {}
  ~HandleOut() { FOwner.reset(FHandle); }
  HandleOut(const HandleOut&) = delete;
  HandleOut& operator=(const HandleOut&) = delete;
  operator typename Owner::pointer*() && { return &FHandle; }

 private:
  Owner& FOwner;
  typename Owner::pointer FHandle = nullptr;
};

}  // namespace crn
