// psfilter's typed job settings: the CUPS option string and the PPD's marked choices in one map.
#pragma once

#include "CVOptionValue.h"
#include "CVText.h"

#include <cups/ppd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct CVPageSize {
  double width = 0;
  double height = 0;
};

// The settings of one filter run: the PPD's marked choices, then the job's option string with its
// kinds, then what the filter adds itself. Owns the queue's PPD for the whole run.
class CVPrintOptions {
 public:
  static std::shared_ptr<CVPrintOptions> initWithString(std::string_view optionString);

  explicit CVPrintOptions(std::string_view optionString);
  CVPrintOptions(const CVPrintOptions&) = delete;
  CVPrintOptions& operator=(const CVPrintOptions&) = delete;

  // The open PPD, borrowed: other parts may mark choices in it but never close it.
  ppd_file_t* ppd() const { return _ppd.get(); }

  // A value replaces the entry; none removes it.
  void setValueForKey(std::optional<CVOptionValue> value, std::string_view key);
  // Stores the value only when the name has no entry yet.
  void setDefaultValueForKey(std::optional<CVOptionValue> value, std::string_view key);

  std::optional<CVOptionValue> valueForKey(std::string_view key) const;
  std::optional<CVOptionValue> valueForKeyWithDefault(
      std::string_view key, std::optional<CVOptionValue> defaultValue) const;
  // An integer or boolean (as 0 or 1) equal to the number; text never is.
  bool valueForKeyIsEqualToNumber(std::string_view key, std::int64_t number) const;
  bool valueForKeyIsEqualToString(std::string_view key, std::string_view text) const;
  bool valueForKeyIsEqualToStringOptions(std::string_view key, std::string_view text,
                                         CVStringCompareOptions options) const;

  // Size of the PageSize entry from the PPD in points; 842 by 596 when it cannot be found.
  CVPageSize pageSize() const;

  const std::map<std::string, CVOptionValue, std::less<>>& allOptions() const { return _options; }

 private:
  // PrivateMethods
  void loadPPD();

  struct PPDCloser {
    void operator()(ppd_file_t* ppd) const;
  };

  // Declared in this order so that the PPD is closed before the map goes.
  std::map<std::string, CVOptionValue, std::less<>> _options;
  std::unique_ptr<ppd_file_t, PPDCloser> _ppd;
};
