// The LDAP directory service, through its module, or a stand-in when the module cannot load.
#include "CVDirectory.h"
#include "CVModules.h"

namespace {

// Stands in for the directory when the LDAP module cannot be loaded: every lookup then ends at
// the session, logged, and the job goes on without a domain.
class UnavailableService : public CVDirectoryService {
 public:
  explicit UnavailableService(std::string reason) : _reason(std::move(reason)) {}
  std::unique_ptr<CVDirectorySession> openSession(CVError& error) override {
    error =
        CVError::make(CVGeneralErrorDomain, 4, "The directory client cannot be loaded: " + _reason);
    return nullptr;
  }

 private:
  std::string _reason;
};

}  // namespace

std::unique_ptr<CVDirectoryService> CVMakeLDAPDirectoryService() {
  using Entry = const CVLDAPModuleFunctions* (*)();
  std::string reason;
  auto entry =
      reinterpret_cast<Entry>(CVModuleSymbol(CVLDAPModuleName, "CVLDAPModuleEntry", &reason));
  const CVLDAPModuleFunctions* functions = entry != nullptr ? entry() : nullptr;
  if (functions == nullptr) {
    return std::make_unique<UnavailableService>(reason);
  }
  return functions->makeDirectoryService();
}
