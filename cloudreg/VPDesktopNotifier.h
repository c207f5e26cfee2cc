// The release agent's link to the desktop: one freedesktop notification about waiting jobs, its
// "Register" action, and word from the Secret Service that the stored registration changed.
#pragma once

#include <functional>
#include <memory>
#include <string>

class VPDesktopNotifier {
 public:
  enum class Reason { None, NeedsRegistration, ServiceUnavailable };

  // Connects to the session bus; null without one (the agent then works without a desktop).
  // Both callbacks run on the notifier's own thread.
  static std::unique_ptr<VPDesktopNotifier> connect(std::function<void()> registrationChanged,
                                                    std::function<void()> registerRequested);
  ~VPDesktopNotifier();
  VPDesktopNotifier(const VPDesktopNotifier&) = delete;
  VPDesktopNotifier& operator=(const VPDesktopNotifier&) = delete;

  // Shows the notification for reason, in place of the one shown before; a reason that is
  // already shown is not shown again. Reason::None withdraws it.
  void show(Reason reason, int waitingJobs);

  struct Bus;

 private:
  VPDesktopNotifier() = default;
  std::unique_ptr<Bus> bus_;
  Reason shown_ = Reason::None;
  unsigned int notificationId_ = 0;
};

// Starts the registration window (this program without arguments), detached.
void VPStartRegistrationWindow();
