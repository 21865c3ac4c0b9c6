#pragma once
// Blocking work handed to a thread pool from a coroutine on the event loop. Header only and
// free of the runtime, so that the protocol libraries can take a pool from their caller.
#include <boost/asio.hpp>
#include <exception>
#include <optional>
#include <type_traits>

namespace core {

// Runs `fn` on `pool` and resumes the caller on its own executor with its result (or its
// exception). The call itself is not interrupted by a cancellation; the caller meets it at its
// next wait. Pass a named closure: GCC 12 destroys a capturing lambda that is a temporary
// inside a co_await expression twice (`auto f = [x] {...}; co_await run_blocking_on(p,
// std::move(f));`).
template <class Executor, class F>
auto run_blocking_on(Executor pool, F fn) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot result{};
  std::exception_ptr error;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        // Keeps the loop running while the call is away on the pool.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [&, handler = std::move(handler), work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto loop = work.get_executor();
          asio::post(loop, std::move(handler));
          work.reset();
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace core
