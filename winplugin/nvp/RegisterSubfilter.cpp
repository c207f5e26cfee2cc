// The plug-in library's one export: appends the cloud subfilter to the host's list.
#include <new>

#include "SubfilterNVP.h"

// The plug-in's one export; the framework calls it to have the subfilter appended to the host's
// list. wksf_nvp.map (Linux) and wksf_nvp.def (Windows) keep it the only one.
extern "C" void RegisterSubfilter(WKit::Ref<WKit::FilterHost> host, WKit::SubfilterList& list) {
  try {
    WKit::Ref<WKit::SubfilterCore> subfilter(new SubfilterNVP(host));
    list.push_back(subfilter);
  } catch (const std::bad_alloc&) {
    // The framework goes on without this subfilter.
  }
}
