// Turns the service client's completion handlers, called on a worker thread, into signals.
#include "VPServiceRequest.h"

#include <QCoreApplication>
#include <QPointer>

#include <utility>

// Runs one call on the service client and passes its answer on as a signal on the application's
// thread. Each operation gives api_ a callable built by onUIThread; when the client calls it, the
// answer is packed and queued to the main thread, where either the success or the failure signal
// goes out. The object then schedules its own deletion, so it serves one operation: start another
// on a new object.
VPServiceRequest::VPServiceRequest(const std::string& server, QObject* parent)
    : QObject(parent), api_(VPAPI::APIWithServer(server)) {}

// The returned callable may run on any thread; the guard is made here, on the UI thread, and only
// read there.
template <typename Emit>
auto VPServiceRequest::onUIThread(Emit emitAnswer) {
  // The copy of api_ keeps the client alive until the answer has been handled, even if the request
  // has been deleted meanwhile.
  return [guard = QPointer<VPServiceRequest>(this), api = api_,
          emitAnswer = std::move(emitAnswer)](auto&&... answer) {
    // Posted to qApp, not to the request, which the UI thread may destroy while a worker is here.
    QMetaObject::invokeMethod(
        qApp,
        [guard, api, emitAnswer,
         answer = std::make_tuple(std::forward<decltype(answer)>(answer)...)]() mutable {
          if (!guard)
            return;
          std::apply([&](auto&... parts) { emitAnswer(*guard, parts...); }, answer);
          guard->deleteLater();
        },
        Qt::QueuedConnection);
  };
}

void VPServiceRequest::obtainServerListing() {
  api_->obtainServerListingWithCompletionHandler(onUIThread(
      [](VPServiceRequest& self, std::optional<std::vector<VPRegistrationServer>>& servers,
         std::optional<VPError>& error) {
        if (error)
          emit self.serverListingFailed(*error);
        else
          emit self.serverListingObtained(servers.value_or(std::vector<VPRegistrationServer>{}));
      }));
}

void VPServiceRequest::requestLoginURL(const std::string& provider) {
  api_->requestLoginURLDataForProviderCompletionHandler(
      provider, onUIThread([](VPServiceRequest& self, std::optional<std::string>& code,
                              std::optional<std::string>& loginURL, std::optional<VPError>& error) {
        // The error decides first: code and loginURL are dereferenced only without one, which
        // relies on the client then giving both.
        if (error)
          emit self.loginURLFailed(*error);
        else
          emit self.loginURLObtained(*code, QString::fromStdString(*loginURL));
      }));
}

void VPServiceRequest::exchangeCodes(const std::string& code1, const std::string& code2) {
  api_->attemptTokenExchangeWithCode1Code2CompletionHandler(
      code1, code2,
      onUIThread([](VPServiceRequest& self, std::optional<std::string>& token,
                    std::optional<VPError>& error) {
        if (error)
          emit self.tokenFailed(*error);
        else
          emit self.tokenObtained(*token);
      }));
}

void VPServiceRequest::obtainUserInfo(const std::string& token) {
  api_->obtainUserInfoUsingTokenWithCompletionHandler(
      std::vector<unsigned char>(token.begin(), token.end()),
      onUIThread([](VPServiceRequest& self, std::optional<nlohmann::json>& info,
                    std::optional<VPError>& error) {
        if (error) {
          emit self.userInfoFailed(*error);
          return;
        }
        std::optional<std::string> email;
        // A missing or non-text address is not a failure: {"email": 5} leaves email empty and
        // still ends in userInfoObtained.
        if (info && info->is_object()) {
          const auto found = info->find("email");
          if (found != info->end() && found->is_string())
            email = found->get<std::string>();
        }
        emit self.userInfoObtained(email);
      }));
}
