// One registration application per user: the lock, the local socket and the hand-over.
#include "VPSingleInstance.h"

#include "VPSystemLog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// A redirect URL is short; anything longer is not one of ours.
constexpr qint64 kMaxMessage = 16 * 1024;
// Bounds each single blocking wait in handOver, not the whole exchange.
constexpr int kIoTimeoutMs = 5000;
// The running instance may still be between taking the lock and listening.
constexpr int kConnectPatienceMs = 10000;

const QByteArray kURLPrefix = "URL ";
const QByteArray kActivate = "ACTIVATE";
const QByteArray kAccepted = "OK\n";

}  // namespace

// The kernel supplies these credentials, so the peer cannot choose them in its messages. A
// negative descriptor, a failed query or an answer of unexpected size gives no id, which both
// callers treat as a refusal.
std::optional<uid_t> VPPeerUserId(int socketDescriptor) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (socketDescriptor < 0 ||
      ::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials)
    return std::nullopt;
  return credentials.uid;
}

// The first non-empty choice wins. Two processes find each other only if they arrive at the same
// directory, since the lock and the socket both live there.
VPSingleInstance::VPSingleInstance(QString runtimeDir, QObject* parent) : QObject(parent) {
  if (runtimeDir.isEmpty())
    runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (runtimeDir.isEmpty())
    runtimeDir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  const QDir dir(runtimeDir);
  lockPath_ = dir.filePath(QStringLiteral("cloudreg.lock"));
  socketPath_ = dir.filePath(QStringLiteral("cloudreg.socket"));
}

VPSingleInstance::~VPSingleInstance() {
  if (server_) {
    // Closed here while lock_ is still held. Left to the deletion of child objects, it would
    // happen after the lock's release, when a new primary may already be listening on the same
    // path.
    server_->close();  // removes the socket file
  }
}

VPSingleInstance::Role VPSingleInstance::claimOrHandOver(const QString& message, bool listenNow) {
  lock_ = std::make_unique<QLockFile>(lockPath_);
  lock_->setStaleLockTime(0);  // stale only when its process is gone
  // Does not wait for the lock. With listenNow false the role is Primary without a socket yet, and
  // later instances keep retrying in handOver until startListening runs.
  if (lock_->tryLock(0))
    return !listenNow || startListening() ? Role::Primary : Role::Failed;
  // LockFailedError means another process holds the lock, the one case where a hand-over makes
  // sense. Other errors, such as a directory that cannot be written, end here.
  if (lock_->error() != QLockFile::LockFailedError) {
    error_ = QStringLiteral("cannot use the lock file %1").arg(lockPath_);
    return Role::Failed;
  }
  lock_.reset();
  return handOver(message) ? Role::Handed : Role::Failed;
}

bool VPSingleInstance::startListening() {
  // Only the lock holder gets here, so a socket file left behind is stale.
  QLocalServer::removeServer(socketPath_);
  server_ = new QLocalServer(this);
  // Has to be set before listen, which creates the socket with these access rights.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath_)) {
    error_ = server_->errorString();
    return false;
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection())
      serve(socket);
  });
  return true;
}

void VPSingleInstance::serve(QLocalSocket* socket) {
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  const std::optional<uid_t> peer = VPPeerUserId(static_cast<int>(socket->socketDescriptor()));
  if (!peer || *peer != ::geteuid()) {
    VPSystemLogWrite("A connection from another user was refused");
    socket->abort();
    socket->deleteLater();
    return;
  }
  // A message may arrive in pieces, such as "URL ht" and then the rest, so the bytes are collected
  // across readyRead signals. The lambda shares ownership of the buffer, which lives as long as
  // the connection to it.
  auto buffer = std::make_shared<QByteArray>();
  connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
    buffer->append(socket->readAll());
    const VPSingleInstanceMessage message = VPReadSingleInstanceMessage(*buffer);
    if (message.kind == VPSingleInstanceMessage::Kind::Incomplete)
      return;
    if (message.kind == VPSingleInstanceMessage::Kind::TooLong) {
      socket->abort();
      return;
    }
    // Emptied so that bytes arriving later cannot make the same message count twice. The answer is
    // sent before the signals below, so the waiting process does not depend on how long their
    // slots take.
    buffer->clear();
    socket->write(kAccepted);
    socket->flush();
    socket->disconnectFromServer();
    if (message.kind == VPSingleInstanceMessage::Kind::URL)
      emit urlReceived(message.url);
    else if (message.kind == VPSingleInstanceMessage::Kind::Activate)
      emit activationRequested();
  });
}

VPSingleInstanceMessage VPReadSingleInstanceMessage(const QByteArray& received) {
  // Only the first line counts: "URL a\nxyz" gives end 5 and the URL "a". Without a line feed,
  // 16384 bytes are still Incomplete and 16385 are TooLong.
  const qsizetype end = received.indexOf('\n');
  if (end < 0)
    return {received.size() > kMaxMessage ? VPSingleInstanceMessage::Kind::TooLong
                                          : VPSingleInstanceMessage::Kind::Incomplete,
            {}};
  const QByteArray line = received.left(end);
  if (line.startsWith(kURLPrefix))
    return {VPSingleInstanceMessage::Kind::URL, QString::fromUtf8(line.mid(kURLPrefix.size()))};
  if (line == kActivate)
    return {VPSingleInstanceMessage::Kind::Activate, {}};
  return {VPSingleInstanceMessage::Kind::Unknown, {}};
}

bool VPSingleInstance::handOver(const QString& message) {
  // The limit includes the four bytes of the prefix, so a URL of 16380 UTF-8 bytes passes and one
  // of 16381 is refused. A line feed inside the URL would end the message early at the receiver.
  QByteArray line = message.isEmpty() ? kActivate : kURLPrefix + message.toUtf8();
  if (line.contains('\n') || line.size() > kMaxMessage) {
    error_ = QStringLiteral("the URL cannot be handed over");
    return false;
  }
  line.append('\n');
  QElapsedTimer waited;
  waited.start();
  QLocalSocket socket;
  for (;;) {
    socket.connectToServer(socketPath_);
    if (socket.waitForConnected(kIoTimeoutMs))
      break;
    // Checked only after a failed attempt, so the total wait can exceed the limit by one attempt.
    // The short sleep keeps quickly refused connections from becoming a busy loop.
    if (waited.elapsed() > kConnectPatienceMs) {
      error_ = QStringLiteral("the running instance does not answer: %1").arg(socket.errorString());
      return false;
    }
    QThread::msleep(100);
  }
  // Checked before anything is written, so the URL never reaches a process of another user.
  const std::optional<uid_t> peer = VPPeerUserId(static_cast<int>(socket.socketDescriptor()));
  if (!peer || *peer != ::geteuid()) {
    error_ = QStringLiteral("the socket %1 belongs to another user").arg(socketPath_);
    return false;
  }
  socket.write(line);
  if (!socket.waitForBytesWritten(kIoTimeoutMs)) {
    error_ = socket.errorString();
    return false;
  }
  QByteArray answer;
  // Collects the answer until its line feed, as "O" and "K\n" may come separately. A timeout or a
  // closed connection also ends the loop, and the incomplete answer then fails the comparison
  // below.
  while (!answer.contains('\n') && socket.waitForReadyRead(kIoTimeoutMs))
    answer += socket.readAll();
  if (answer != kAccepted) {
    error_ = QStringLiteral("the running instance did not take the URL");
    return false;
  }
  return true;
}
