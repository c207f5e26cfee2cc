// One worker for the keyring calls, so that they run in the order given.
#include "VPRunOffUIThread.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

namespace {

QThreadPool& keyringQueue() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool(qApp);
    p->setMaxThreadCount(1);
    return p;
  }();
  return *pool;
}

}  // namespace

void VPRunOffUIThreadImpl(QObject* context, std::function<void()> work,
                          std::function<void()> then) {
  QPointer<QObject> weak(context);
  keyringQueue().start([work = std::move(work), then = std::move(then), weak]() mutable {
    work();
    QMetaObject::invokeMethod(
        qApp,
        [then = std::move(then), weak] {
          if (weak)
            then();
        },
        Qt::QueuedConnection);
  });
}
