// The sign-in flow's phase, from the server listing to the stored registration.
#pragma once

// One owner for where a sign-in stands, so that the window, the browser's end and the redirect
// cannot disagree: each asks the flow whether a step may happen, and the window follows
// phaseChanged. No widgets here; the requests themselves stay with their callers.

#include <QObject>
#include <QString>

class VPSignInFlow : public QObject {
  Q_OBJECT

 public:
  enum class Phase {
    Idle,               // choosing a server and a provider
    Listing,            // the server listing loads; a choice can still be made
    StartingSignIn,     // the login URL is requested and its code stored
    WaitingForBrowser,  // the sign-in page is open; the redirect has not come yet
    Completing,         // the codes are exchanged and the token stored
    Registered,         // the token is stored
    Failed,             // the last step failed; the user may start again
  };
  Q_ENUM(Phase)

  explicit VPSignInFlow(QObject* parent = nullptr);

  Phase phase() const { return phase_; }
  // A request runs or the browser is awaited: the busy bar shows.
  bool busy() const;
  // The choice of server and provider is fixed (also once registered): the controls are locked.
  bool choiceLocked() const;
  // The sign-in page's address while the browser is awaited, else empty.
  const QString& loginURL() const { return loginURL_; }
  bool quitPending() const { return quitPending_; }

  // Each returns whether the step was taken; a step the phase does not allow changes nothing.
  bool startListing();
  void listingEnded();
  bool startSignIn();
  bool waitForBrowser(const QString& loginURL);
  bool cancelSignIn();
  // A redirect may arrive in any phase (a browser left open from an earlier start), but only one
  // completion runs at a time.
  bool beginCompleting();
  // Both end a completion: true when a quit asked for meanwhile is due now (quitDue is sent).
  bool failed();
  bool registered();
  // The stored registration was removed: a new sign-in may start.
  void signedOut();
  // Leaving now would lose a token the service has issued: while completing, the quit waits.
  bool quitNowOrWhenCompleted();

 signals:
  void phaseChanged(VPSignInFlow::Phase phase, VPSignInFlow::Phase previous);
  // A quit asked for while completing is due now.
  void quitDue();

 private:
  void setPhase(Phase phase);
  bool endCompleting(Phase phase);

  Phase phase_ = Phase::Idle;
  QString loginURL_;
  bool quitPending_ = false;
};
