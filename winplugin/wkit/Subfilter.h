// The framework's subfilter model: the host filter, its subfilters and their output streams.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "wkit/RefCount.h"
#include "wkit/Settings.h"

namespace WKit {

class SubfilterCore;
using SubfilterList = std::vector<Ref<SubfilterCore>, Allocator<Ref<SubfilterCore>>>;

// Where a writer's bytes go.
class OutputStream : public RefCount {
 public:
  ~OutputStream() override = default;
  virtual std::size_t write(const std::string& text) { return write(text.data(), text.size()); }
  // The number of bytes taken; 0 on failure.
  virtual std::size_t write(const void* bytes, std::size_t length) = 0;
  virtual bool flush() { return true; }
};

// The filter that runs one job's subfilters: their list, the job-wide settings, and the default
// creation of subfilters by name.
class FilterHost : public RefCount {
 public:
  using Creator = std::function<void(const std::string& name, SubfilterList& list, void* context)>;

  SubfilterList& subfilters() { return subfilters_; }
  Settings& jobSettings() { return jobSettings_; }
  void setCreator(Creator creator) { creator_ = std::move(creator); }

  // Creates the subfilters of that name into list: through the first active subfilter of the
  // host that is a SubfilterCallback, else by the default creation.
  bool createSubfilters(const std::string& name, SubfilterList& list, void* context);
  // What the default creation does; always reports success.
  bool createByDefault(const std::string& name, SubfilterList& list, void* context);

  // Drops the subfilter list at the end of a job (the subfilters hold the host).
  void clear() { subfilters_.clear(); }

 private:
  SubfilterList subfilters_;
  Settings jobSettings_;
  Creator creator_;
};

class SubfilterCore : public virtual RefCount {
 public:
  SubfilterCore(const std::string& name, int kind, Ref<FilterHost> host);
  ~SubfilterCore() override;

  // Called when a job is set up, before its writers write.
  virtual void prepareJob() {}
  virtual bool beginJob() { return true; }
  virtual bool beginDocument() { return true; }
  virtual bool beginPage() { return true; }
  virtual bool processPage() { return true; }
  virtual bool endPage() { return true; }
  virtual bool endDocument() { return true; }
  virtual bool endJob() { return true; }
  virtual bool abortJob() { return true; }
  virtual bool validateSettings() { return true; }
  virtual bool applySettings() { return true; }
  virtual bool pause() { return true; }
  virtual bool resume() { return true; }
  virtual bool flushJob() { return true; }
  virtual bool reset() { return true; }

  const std::string& name() const { return name_; }
  int kind() const { return kind_; }
  const Ref<FilterHost>& host() const { return host_; }
  SubfilterList& hostSubfilters() { return host_->subfilters(); }
  Settings& jobSettings() { return host_->jobSettings(); }
  Settings& settings() { return settings_; }
  const Settings& settings() const { return settings_; }
  SettingValue setting(const std::string& name) const { return settings_.value(name); }
  void setActive(bool active) { active_ = active; }
  bool isActive() const { return active_; }

 protected:
  bool createSubfiltersByDefault(const std::string& name, SubfilterList& list, void* context) {
    return host_->createByDefault(name, list, context);
  }

 private:
  std::string name_;
  int kind_;
  Ref<FilterHost> host_;
  Settings settings_;
  bool active_ = true;
};

class SubfilterCallback : public virtual RefCount {
 public:
  ~SubfilterCallback() override = default;
  virtual void subfiltersCreated(const std::string& /*name*/, SubfilterList& /*list*/) {}
  virtual bool createSubfilters(const std::string& name, SubfilterList& list, void* context) = 0;
};

// A subfilter that sends the job's output through its stream; it releases the stream when the
// job ends.
class WriterFilter : public SubfilterCore {
 public:
  using SubfilterCore::SubfilterCore;
  const Ref<OutputStream>& outputStream() const { return stream_; }
  void setOutputStream(Ref<OutputStream> stream) { stream_ = std::move(stream); }
  bool endJob() override {
    stream_.reset();
    return true;
  }

 private:
  Ref<OutputStream> stream_;
};

}  // namespace WKit
