// The framework's driver SDK: multicast stream, unique identifiers, driver data.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "wkit/Subfilter.h"

// The driver SDK (wkdsdk).
namespace WKit::Sdk {

// Repeats every write to each destination, in the order they were added. A write takes the
// bytes when every destination took all of them.
class MulticastSpoolerOStream : public OutputStream {
 public:
  void addDestination(Ref<OutputStream> stream);
  std::size_t write(const void* bytes, std::size_t length) override;
  using OutputStream::write;
  bool flush() override;

 private:
  std::vector<Ref<OutputStream>, Allocator<Ref<OutputStream>>> destinations_;
};

// A fresh unique identifier (a random UUID, upper-case hex) as wide text. For tests,
// WKIT_UNIQUE_IDENTIFIERS (comma-separated) gives the first ones of the process.
std::wstring newUniqueIdentifier();

// A printer's driver data: its setting keys, some of them in named groups.
class DriverData : public RefCount {
 public:
  // The driver data of the printer of that name; none for an unknown printer.
  static Ref<DriverData> forPrinter(const std::wstring& printerName);
  // Hosts tell the SDK about a printer's keys.
  static void definePrinter(const std::wstring& printerName, std::vector<std::string> keys,
                            std::map<std::string, std::vector<std::string>> groups);

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  // Callers lock around a series of listings so that the keys cannot change between them.
  std::vector<std::string> settingKeys() const;
  std::vector<std::string> settingKeys(const std::string& group) const;

 private:
  DriverData() = default;
  std::vector<std::string> keys_;
  std::map<std::string, std::vector<std::string>> groups_;
  mutable std::recursive_mutex mutex_;
};

}  // namespace WKit::Sdk
