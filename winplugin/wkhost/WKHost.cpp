// wkhost: loads a plug-in, runs one described job through its subfilters and summarises it.
#include "WKHost.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "JobDescription.h"
#include "PluginLibrary.h"
#include "Sha256.h"
#include "wkit/Sdk.h"
#include "wkit/Shell.h"
#include "wkit/Subfilter.h"
#include "wkit/System.h"

namespace {

using RegisterFunction = void (*)(WKit::Ref<WKit::FilterHost>, WKit::SubfilterList&);
// The writer gets the job in pieces of kChunk, as a driver hands on what it renders; the input is
// read in larger blocks, since a system call per piece costs more than the copy on some machines.
constexpr std::size_t kChunk = 64 * 1024;
// 1 MiB, a whole multiple of kChunk, so a full block splits into 16 whole pieces and only the last
// piece of a file can be shorter.
constexpr std::size_t kReadBlock = 16 * kChunk;

// The printer's stream: counts and, unless told not to, hashes what reaches it.
class PrinterStream : public WKit::OutputStream {
 public:
  explicit PrinterStream(bool hash) : hash_(hash) {}
  // Reports every byte as taken, so a writer never sees a short write from this printer.
  std::size_t write(const void* bytes, std::size_t length) override {
    if (hash_)
      checksum_.update(bytes, length);
    size_ += length;
    return length;
  }
  using WKit::OutputStream::write;
  std::uint64_t size() const { return size_; }
  // Tells whether sha256() means anything: without hashing, checksum_ is never fed.
  bool hashed() const { return hash_; }
  std::string sha256() const { return checksum_.hex(); }

 private:
  bool hash_;
  Sha256 checksum_;
  std::uint64_t size_ = 0;
};

// Holds its own reference to the printer beside the filter's, so the size and hash can still be
// read once the filter has let go of its stream.
struct Writer {
  std::string group;  // empty for the host's own writers
  WKit::Ref<WKit::WriterFilter> filter;
  WKit::Ref<PrinterStream> printer;
  std::filesystem::path input;
};

// Builds one described subfilter. A writer gets a PrinterStream as its output and is also entered
// in writers, whose order is the order of feeding and of the summary; any other subfilter is only
// returned.
WKit::Ref<WKit::SubfilterCore> makeSubfilter(const JobDescription::Subfilter& d,
                                             const WKit::Ref<WKit::FilterHost>& host,
                                             std::vector<Writer>& writers,
                                             const std::string& group) {
  WKit::Ref<WKit::SubfilterCore> subfilter;
  if (d.writer) {
    WKit::Ref<WKit::WriterFilter> writer = WKit::makeRef<WKit::WriterFilter>(d.name, 1, host);
    WKit::Ref<PrinterStream> printer = WKit::makeRef<PrinterStream>(d.checksum);
    writer->setOutputStream(printer);
    writers.push_back({group, writer, printer, d.input});
    subfilter = writer;
  } else {
    subfilter = WKit::makeRef<WKit::SubfilterCore>(d.name, 0, host);
  }
  // Set on either kind before it is handed back, so the settings are there before the caller puts
  // it in a list.
  for (const auto& [key, value] : d.settings)
    subfilter->settings().set(key, value);
  return subfilter;
}

// Sends the input file through the filter's output stream. An input that cannot be opened gives
// false and fills error.
bool feed(const Writer& w, std::string& error) {
  std::ifstream in(w.input, std::ios::binary);
  if (!in) {
    error = "cannot read " + utf8Text(w.input);
    return false;
  }
  std::vector<char> buffer(kReadBlock);
  while (in) {
    // The last read usually comes up short and ends the loop, but gcount still tells how much
    // arrived. A file of 100000 bytes takes one read and two writes, of 65536 and 34464 bytes.
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    // The stream is fetched anew for each piece, since a write may lead to its being replaced or
    // taken away; with none set, the remaining pieces are dropped.
    for (std::size_t at = 0; at < n && w.filter->outputStream(); at += kChunk)
      w.filter->outputStream()->write(buffer.data() + at, std::min(kChunk, n - at));
  }
  return true;
}

// Integer settings become JSON numbers and the others strings. Starting from an object makes empty
// settings print as {} and not null.
nlohmann::json settingsJson(const WKit::Settings& settings) {
  nlohmann::json object = nlohmann::json::object();
  for (const std::string& key : settings.keys()) {
    WKit::SettingValue v = settings.value(key);
    if (v.isInteger())
      object[key] = std::stoll(v.narrow());
    else
      object[key] = v.narrow();
  }
  return object;
}

}  // namespace

int runWKHost(int argc, char** argv, std::ostream& out, std::ostream& err) {
  std::string pluginPath, jobPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option given last without its value falls through to the usage message; of a repeated
    // option the last value counts.
    if ((arg == "--plugin" || arg == "--job") && i + 1 < argc) {
      (arg == "--plugin" ? pluginPath : jobPath) = argv[++i];
    } else {
      err << "usage: wkhost --plugin FILE.so --job JOB.json\n";
      return 2;
    }
  }
  if (pluginPath.empty() || jobPath.empty()) {
    err << "usage: wkhost --plugin FILE.so --job JOB.json\n";
    return 2;
  }
  std::string error;
  std::optional<JobDescription> job = JobDescription::load(pathFromUtf8(jobPath), error);
  if (!job) {
    err << "wkhost: bad job description: " << error << "\n";
    return 2;
  }
  // Declared ahead of the host and the subfilter lists, so it is destroyed after them: objects the
  // plug-in made may need its code until they are gone.
  std::unique_ptr<PluginLibrary> plugin = PluginLibrary::load(pluginPath, error);
  if (!plugin) {
    err << "wkhost: cannot load plug-in: " << error << "\n";
    return 2;
  }
  // The cast is unchecked, so the plug-in's function must have exactly the signature of
  // RegisterFunction.
  auto registerSubfilter = reinterpret_cast<RegisterFunction>(plugin->symbol("RegisterSubfilter"));
  if (!registerSubfilter) {
    err << "wkhost: cannot load plug-in: " << pluginPath << " has no RegisterSubfilter\n";
    return 2;
  }

  nlohmann::json balloons = nlohmann::json::array();
  // Keeps NIM_ADD events only, in the order they arrive.
  WKit::Shell::setNotifyObserver([&balloons](const WKit::Shell::NotifyEvent& e) {
    if (e.message == WKit::Shell::NIM_ADD)
      balloons.push_back({{"message", e.text}, {"title", e.title}, {"accepted", e.accepted}});
  });
  WKit::setDiagnosticFlags(job->diagnosticFlags);
  if (!job->printerName.empty())
    WKit::Sdk::DriverData::definePrinter(job->printerName, job->driverKeys, job->driverGroups);

  // These outlive the block below, because the summary is put together after the host has been
  // released.
  bool active = false;
  nlohmann::json jobSettingsAfter;
  std::vector<Writer> writers;
  {
    WKit::Ref<WKit::FilterHost> host = WKit::makeRef<WKit::FilterHost>();
    for (const auto& [key, value] : job->jobSettings)
      host->jobSettings().set(key, value);
    for (const JobDescription::Subfilter& d : job->subfilters)
      host->subfilters().push_back(makeSubfilter(d, host, writers, {}));
    // Makes the writers of a created group on request and labels them with its name. It is set
    // before the plug-in registers, and a name the job does not describe adds nothing.
    host->setCreator([&](const std::string& name, WKit::SubfilterList& list, void*) {
      for (const JobDescription::CreatedGroup& g : job->created)
        if (g.name == name)
          for (const JobDescription::Subfilter& d : g.writers)
            list.push_back(makeSubfilter(d, host, writers, name));
    });

    std::size_t before = host->subfilters().size();
    registerSubfilter(host, host->subfilters());
    // With two described subfilters the list must now hold three; back() below relies on the
    // plug-in's being the last.
    if (host->subfilters().size() != before + 1) {
      WKit::Shell::setNotifyObserver(nullptr);
      host->setCreator(nullptr);
      host->clear();
      err << "wkhost: cannot load plug-in: RegisterSubfilter did not add one subfilter\n";
      return 2;
    }
    WKit::Ref<WKit::SubfilterCore> pluginSubfilter = host->subfilters().back();
    for (const auto& [key, value] : job->pluginSettings)
      pluginSubfilter->settings().set(key, value);

    // A copy, so the loop does not depend on the host's list staying unchanged while subfilters
    // prepare.
    WKit::SubfilterList present = host->subfilters();
    for (const WKit::Ref<WKit::SubfilterCore>& s : present)
      s->prepareJob();
    active = pluginSubfilter->isActive();

    std::vector<WKit::SubfilterList> createdLists;
    // Creating groups can add to writers, so it is finished before the loop that feeds them. The
    // lists keep the created subfilters until the job has ended.
    for (const JobDescription::CreatedGroup& g : job->created) {
      createdLists.emplace_back();
      host->createSubfilters(g.name, createdLists.back(), nullptr);
    }
    for (const Writer& w : writers) {
      if (!feed(w, error)) {
        err << "wkhost: bad job description: " << error << "\n";
        return 2;
      }
    }
    // The end of the job: every writer lets go of its stream, then the subfilters go.
    for (const Writer& w : writers)
      w.filter->endJob();
    // Read after endJob, to include what the subfilters changed, and before the host is cleared.
    jobSettingsAfter = settingsJson(host->jobSettings());
    // The local references go first, then the creator, which refers to host and writers, and last
    // the host's own list.
    createdLists.clear();
    present.clear();
    pluginSubfilter.reset();
    host->setCreator(nullptr);
    host->clear();
  }
  nlohmann::json writerSummary = nlohmann::json::array();
  for (Writer& w : writers) {
    nlohmann::json writer = {
        {"name", w.filter->name()}, {"created", w.group}, {"size", w.printer->size()}};
    if (w.printer->hashed())
      writer["sha256"] = w.printer->sha256();
    writerSummary.push_back(std::move(writer));
  }
  writers.clear();
  // Removed only after host and writers are released, so balloons shown during their teardown are
  // still recorded.
  WKit::Shell::setNotifyObserver(nullptr);

  nlohmann::json summary = {{"active", active},
                            {"writers", writerSummary},
                            {"jobSettings", jobSettingsAfter},
                            {"balloons", balloons}};
  out << summary.dump(2) << "\n";
  return 0;
}
