// The driver SDK: the multicast stream, unique identifiers and a printer's driver data.
#include "wkit/Sdk.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "wkit/System.h"
#include "wkit/Text.h"

namespace WKit::Sdk {

// Copies one stream to several others, hands out unique identifiers and keeps a process-wide table
// of printers' setting keys. Null destinations are dropped on adding, so write and flush can call
// each one unchecked. definePrinter fills a DriverData before putting it in the table, where
// forPrinter finds it and returns a shared reference.
void MulticastSpoolerOStream::addDestination(Ref<OutputStream> stream) {
  if (stream)
    destinations_.push_back(std::move(stream));
}

std::size_t MulticastSpoolerOStream::write(const void* bytes, std::size_t length) {
  bool all = true;
  // The call stands before "&& all", so a failed destination does not keep later ones from getting
  // the bytes. If one of two takes 4 of 10, the result is 0.
  for (const Ref<OutputStream>& d : destinations_)
    all = d->write(bytes, length) == length && all;
  return all ? length : 0;
}

bool MulticastSpoolerOStream::flush() {
  bool all = true;
  for (const Ref<OutputStream>& d : destinations_)
    all = d->flush() && all;
  return all;
}

std::wstring newUniqueIdentifier() {
  static std::atomic<std::size_t> handedOut{0};
  if (const char* given = std::getenv("WKIT_UNIQUE_IDENTIFIERS"); given && *given) {
    std::vector<std::string> ids = split(given, ',');
    // The count goes up on each call while the variable is set: with two identifiers, the third
    // call gets a random one.
    std::size_t next = handedOut.fetch_add(1);
    if (next < ids.size())
      return toWide(ids[next]);
  }
  std::string text = createGuid().text();
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return toWide(text);
}

namespace {
std::mutex printersMutex;
std::map<std::wstring, Ref<DriverData>>& printers() {
  static auto* p = new std::map<std::wstring, Ref<DriverData>>();
  return *p;
}
}  // namespace

Ref<DriverData> DriverData::forPrinter(const std::wstring& printerName) {
  std::lock_guard lock(printersMutex);
  auto it = printers().find(printerName);
  return it == printers().end() ? Ref<DriverData>() : it->second;
}

void DriverData::definePrinter(const std::wstring& printerName, std::vector<std::string> keys,
                               std::map<std::string, std::vector<std::string>> groups) {
  Ref<DriverData> data(new DriverData());
  data->keys_ = std::move(keys);
  data->groups_ = std::move(groups);
  std::lock_guard lock(printersMutex);
  // A printer defined again gets a new object; holders of the old one keep its keys unchanged.
  printers()[printerName] = data;
}

std::vector<std::string> DriverData::settingKeys() const {
  // The mutex is recursive, so a caller already holding lock() can list keys.
  std::lock_guard lock(mutex_);
  return keys_;
}

std::vector<std::string> DriverData::settingKeys(const std::string& group) const {
  std::lock_guard lock(mutex_);
  auto it = groups_.find(group);
  return it == groups_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace WKit::Sdk
