// The framework's filter host, which creates subfilters by name, and the subfilter core.
#include "wkit/Subfilter.h"

namespace WKit {

// Routes a request for named subfilters to the first active subfilter that is also a
// SubfilterCallback and returns its answer; without one, the creator function fills the list.
bool FilterHost::createSubfilters(const std::string& name, SubfilterList& list, void* context) {
  // The copied references keep the callback alive even if it clears the host's list.
  SubfilterList present = subfilters_;
  for (const Ref<SubfilterCore>& subfilter : present) {
    auto* callback = dynamic_cast<SubfilterCallback*>(subfilter.get());
    if (callback && subfilter->isActive())
      return callback->createSubfilters(name, list, context);
  }
  return createByDefault(name, list, context);
}

bool FilterHost::createByDefault(const std::string& name, SubfilterList& list, void* context) {
  // Without a creator the list stays unchanged.
  if (creator_)
    creator_(name, list, context);
  return true;
}

SubfilterCore::SubfilterCore(const std::string& name, int kind, Ref<FilterHost> host)
    : name_(name), kind_(kind), host_(std::move(host)) {}

SubfilterCore::~SubfilterCore() = default;

}  // namespace WKit
