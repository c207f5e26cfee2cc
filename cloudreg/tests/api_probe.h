// Test helper that checks a service call ran its completion handler once, off the caller's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

// Hands out a completion handler and reports how it was used: how often it ran, whether it ran on
// the thread that started the operation, and what it got. Once every copy of the handler is
// destroyed it cannot run again, so the call count is final then.
template <typename... Args>
class HandlerProbe {
 public:
  using Values = std::tuple<std::decay_t<Args>...>;

  HandlerProbe() : state_(std::make_shared<State>()) {}

  std::function<void(Args...)> handler() {
    auto releaser = std::make_shared<Releaser>(state_);
    return [state = state_, releaser, caller = std::this_thread::get_id()](Args... args) {
      std::lock_guard lock(state->mutex);
      ++state->calls;
      state->ranOnCaller = state->ranOnCaller || std::this_thread::get_id() == caller;
      state->values.emplace(std::move(args)...);
    };
  }

  // A generous guard against a lost handler, not a speed check.
  bool waitUntilReleased() {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, std::chrono::minutes(3), [this] { return state_->released; });
  }

  int calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  bool ranOnCaller() const {
    std::lock_guard lock(state_->mutex);
    return state_->ranOnCaller;
  }
  Values values() const {
    std::lock_guard lock(state_->mutex);
    return state_->values ? *state_->values : Values{};
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    int calls = 0;
    bool ranOnCaller = false;
    bool released = false;
    std::optional<Values> values;
  };
  struct Releaser {
    explicit Releaser(std::shared_ptr<State> s) : state(std::move(s)) {}
    ~Releaser() {
      {
        std::lock_guard lock(state->mutex);
        state->released = true;
      }
      state->cv.notify_all();
    }
    std::shared_ptr<State> state;
  };

  std::shared_ptr<State> state_;
};

// Starts an operation with a probe's handler, waits until the handler is gone and checks the
// contract: exactly one call, never on the caller's thread. Gives what the handler received.
template <typename... Args>
std::tuple<std::decay_t<Args>...> awaitHandler(
    std::type_identity_t<std::function<void(std::function<void(Args...)>)>> start) {
  HandlerProbe<Args...> probe;
  start(probe.handler());
  EXPECT_TRUE(probe.waitUntilReleased()) << "the handler was never released";
  EXPECT_EQ(probe.calls(), 1);
  EXPECT_FALSE(probe.ranOnCaller());
  return probe.values();
}
