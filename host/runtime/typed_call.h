// Calls a stored function as the type code it was registered with says.
#pragma once

#include <host/interface.h>

#include <cstddef>
#include <utility>

namespace host {

template <std::size_t>
using Pointer = void *;

// fn(lead..., argv[0], ..., argv[N-1]) with every argument pointer-sized.
template <typename Result, std::size_t N, typename... Lead>
Result call_with_pointers(host_method fn, void **argv, Lead... lead) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    using Fn = Result (*)(Lead..., Pointer<I>...);
    return reinterpret_cast<Fn>(fn)(lead..., argv[I]...);
  }
  (std::make_index_sequence<N>{});
}

// Dispatches on the run-time argument count; the caller has checked
// 0 <= argc <= HOST_MAX_ARGS.
template <typename Result, typename... Lead>
Result call_with_pointers(host_method fn, long argc, void **argv, Lead... lead) {
  static_assert(HOST_MAX_ARGS == 6);
  switch (argc) {
    case 0:
      return call_with_pointers<Result, 0>(fn, argv, lead...);
    case 1:
      return call_with_pointers<Result, 1>(fn, argv, lead...);
    case 2:
      return call_with_pointers<Result, 2>(fn, argv, lead...);
    case 3:
      return call_with_pointers<Result, 3>(fn, argv, lead...);
    case 4:
      return call_with_pointers<Result, 4>(fn, argv, lead...);
    case 5:
      return call_with_pointers<Result, 5>(fn, argv, lead...);
    default:
      return call_with_pointers<Result, 6>(fn, argv, lead...);
  }
}

}  // namespace host
