// Keeps one registration application per user and passes later redirect URLs to it.
#pragma once

// One running application per user. A lock file in $XDG_RUNTIME_DIR decides which process runs;
// it alone removes a stale socket and listens on a user-only local socket. A later process hands
// its URL (or a plain request to show the window) to it and ends. Both ends accept only a peer of
// the same user id.

#include <QByteArray>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;

class VPSingleInstance : public QObject {
  Q_OBJECT

 public:
  // runtimeDir: where the lock and the socket live; empty = $XDG_RUNTIME_DIR (or Qt's runtime
  // location when it is unset).
  explicit VPSingleInstance(QString runtimeDir = QString(), QObject* parent = nullptr);
  ~VPSingleInstance() override;

  enum class Role { Primary, Handed, Failed };
  // Becomes the running instance (Primary), or hands message to it (Handed). message: a URL,
  // or empty to ask for the window. Handing over needs no application object (and no display);
  // the primary listens at once, or with listenNow false once startListening is called (after
  // the application object is made).
  Role claimOrHandOver(const QString& message, bool listenNow = true);
  bool startListening();

  QString socketPath() const { return socketPath_; }
  QString lockPath() const { return lockPath_; }
  QString errorString() const { return error_; }

 signals:
  void urlReceived(const QString& url);
  void activationRequested();

 private:
  bool handOver(const QString& message);
  void serve(QLocalSocket* socket);

  QString socketPath_;
  QString lockPath_;
  QString error_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;
};

// One message of a later instance, read from the bytes received so far on its connection: a line
// "URL <url>" or "ACTIVATE". Incomplete until the line feed has come; too long once more than
// 16 KiB have come without one.
struct VPSingleInstanceMessage {
  enum class Kind { Incomplete, TooLong, URL, Activate, Unknown };
  Kind kind = Kind::Incomplete;
  QString url;
};
VPSingleInstanceMessage VPReadSingleInstanceMessage(const QByteArray& received);

// The user id of the process at the other end of a connected local socket.
std::optional<uid_t> VPPeerUserId(int socketDescriptor);
