// Keyring calls off the UI thread, their results back on it.
#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

// Runs work (a keyring call, which may take until its deadline) off the UI thread, one at a time in
// the order given, and then(result) back on the main thread unless context is gone by then.
void VPRunOffUIThreadImpl(QObject* context, std::function<void()> work, std::function<void()> then);

template <typename R>
void VPRunOffUIThread(QObject* context, std::function<R()> work, std::function<void(R)> then) {
  auto result = std::make_shared<std::optional<R>>();
  VPRunOffUIThreadImpl(
      context, [work = std::move(work), result] { result->emplace(work()); },
      [then = std::move(then), result] { then(std::move(**result)); });
}
