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

}  // namespace crn
