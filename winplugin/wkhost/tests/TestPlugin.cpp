// A plug-in for testing wkhost itself: it doubles every byte stream it is given and shows the
// balloons its settings name.
#include <cstring>
#include <string>

#include "wkit/Shell.h"
#include "wkit/Subfilter.h"
#include "wkit/Text.h"

namespace {

// Makes the writers of a job put out their bytes twice, which lets a test see that the plug-in was
// reached. RegisterSubfilter adds one TestSubfilter to the host's list; its prepareJob wraps the
// writers already listed, and its createSubfilters wraps those made on request.
class Doubler : public WKit::OutputStream {
 public:
  explicit Doubler(WKit::Ref<WKit::OutputStream> next) : next_(std::move(next)) {}
  // Reports the caller's own length, not the doubled one: a write of 3 bytes returns 3 though 6 go
  // on to next_.
  std::size_t write(const void* bytes, std::size_t length) override {
    next_->write(bytes, length);
    next_->write(bytes, length);
    return length;
  }
  using WKit::OutputStream::write;

 private:
  WKit::Ref<WKit::OutputStream> next_;
};

void showBalloon(const std::string& text) {
  WKit::Shell::NotifyIconData icon;
  std::memset(&icon, 0, sizeof icon);
  icon.cbSize = 976;
  icon.uFlags = WKit::Shell::NIF_INFO | WKit::Shell::NIF_GUID;
  std::u16string wide = u"T";
  std::memcpy(icon.szInfoTitle, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  for (std::size_t i = 0; i < text.size() && i < 255; ++i)
    icon.szInfo[i] = text[i];
  // Both calls below pass this one identifier, so the delete names the icon just added.
  icon.guidItem = WKit::createGuid();
  WKit::Shell::notifyIcon(WKit::Shell::NIM_ADD, icon);
  WKit::Shell::notifyIcon(WKit::Shell::NIM_DELETE, icon);
}

// Each call adds a layer, so a writer passed in twice would put out its bytes four times. Entries
// that are not writers fail the cast and are passed over.
void doubleWriters(WKit::SubfilterList& list) {
  for (WKit::Ref<WKit::SubfilterCore>& s : list)
    if (auto* writer = dynamic_cast<WKit::WriterFilter*>(s.get()))
      writer->setOutputStream(WKit::makeRef<Doubler>(writer->outputStream()));
}

class TestSubfilter : public WKit::SubfilterCore, public WKit::SubfilterCallback {
 public:
  explicit TestSubfilter(WKit::Ref<WKit::FilterHost> host)
      : WKit::SubfilterCore("test", 7, std::move(host)) {}

  void prepareJob() override {
    std::string names;
    for (const WKit::Ref<WKit::SubfilterCore>& s : hostSubfilters())
      names += s->name() + ",";
    jobSettings().set("Seen", WKit::SettingValue::fromNarrow(names));
    // Checked after "Seen" is recorded but before any wrapping or balloon, so an inactive job
    // still reports the names.
    if (setting("Inactive") == WKit::SettingValue(L"True")) {
      setActive(false);
      return;
    }
    doubleWriters(hostSubfilters());
    for (const std::string& text : WKit::split(setting("Balloons").narrow(), '|'))
      showBalloon(text);
  }

  bool createSubfilters(const std::string& name, WKit::SubfilterList& list,
                        void* context) override {
    if (!createSubfiltersByDefault(name, list, context))
      return false;
    // Has to follow the default creation, whose writers are the ones to wrap.
    doubleWriters(list);
    return true;
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) void RegisterSubfilter(
    WKit::Ref<WKit::FilterHost> host, WKit::SubfilterList& list) {
  list.push_back(WKit::makeRef<TestSubfilter>(host));
}
