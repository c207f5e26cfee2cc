// The sign-in flow's phases and the steps allowed from each.
#include "VPSignInFlow.h"

VPSignInFlow::VPSignInFlow(QObject* parent) : QObject(parent) {}

bool VPSignInFlow::busy() const {
  return phase_ == Phase::Listing || phase_ == Phase::StartingSignIn ||
         phase_ == Phase::WaitingForBrowser || phase_ == Phase::Completing;
}

bool VPSignInFlow::choiceLocked() const {
  // Registered too: the sign-in just used is not to be started again from this window.
  return phase_ == Phase::StartingSignIn || phase_ == Phase::WaitingForBrowser ||
         phase_ == Phase::Completing || phase_ == Phase::Registered;
}

void VPSignInFlow::setPhase(Phase phase) {
  if (phase_ == phase)
    return;
  const Phase previous = phase_;
  phase_ = phase;
  if (phase != Phase::WaitingForBrowser)
    loginURL_.clear();
  emit phaseChanged(phase, previous);
}

bool VPSignInFlow::startListing() {
  if (choiceLocked())
    return false;
  setPhase(Phase::Listing);
  return true;
}

void VPSignInFlow::listingEnded() {
  // A sign-in started meanwhile keeps its phase.
  if (phase_ == Phase::Listing)
    setPhase(Phase::Idle);
}

bool VPSignInFlow::startSignIn() {
  if (choiceLocked())
    return false;
  setPhase(Phase::StartingSignIn);
  return true;
}

bool VPSignInFlow::waitForBrowser(const QString& loginURL) {
  if (phase_ != Phase::StartingSignIn)
    return false;
  loginURL_ = loginURL;
  phase_ = Phase::WaitingForBrowser;
  emit phaseChanged(Phase::WaitingForBrowser, Phase::StartingSignIn);
  return true;
}

bool VPSignInFlow::cancelSignIn() {
  if (phase_ != Phase::WaitingForBrowser)
    return false;
  setPhase(Phase::Idle);
  return true;
}

void VPSignInFlow::signedOut() {
  if (phase_ == Phase::Registered)
    setPhase(Phase::Idle);
}

bool VPSignInFlow::beginCompleting() {
  if (phase_ == Phase::Completing)
    return false;
  setPhase(Phase::Completing);
  return true;
}

bool VPSignInFlow::endCompleting(Phase phase) {
  const bool quit = phase_ == Phase::Completing && quitPending_;
  quitPending_ = false;
  setPhase(phase);
  if (quit)
    emit quitDue();
  return quit;
}

bool VPSignInFlow::failed() {
  return endCompleting(Phase::Failed);
}

bool VPSignInFlow::registered() {
  return endCompleting(Phase::Registered);
}

bool VPSignInFlow::quitNowOrWhenCompleted() {
  if (phase_ != Phase::Completing)
    return true;
  quitPending_ = true;
  return false;
}
