// The queue's PPD as the toolkit needs it: page sizes and the code that selects a choice.
#pragma once

#include "DscDocument.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct ppd_file_s ppd_file_t;

// The queue's PPD, named by the PPD environment variable as CUPS sets it for filters.
class PpdCodes {
 public:
  // An object without a PPD when the variable is unset or the file cannot be read.
  static PpdCodes fromEnvironment();
  explicit PpdCodes(ppd_file_t* ppd);

  // The size of a page size choice: the PPD's, else the common size of that name.
  std::optional<DscSize> pageSize(std::string_view name) const;

  // A page setup fragment selecting `choice` of `option`, wrapped so that a printer without the
  // feature goes on; empty when the PPD has no such choice or it sends nothing.
  std::string featureCode(std::string_view option, std::string_view choice) const;

 private:
  struct Closer {
    void operator()(ppd_file_t* ppd) const;
  };
  std::unique_ptr<ppd_file_t, Closer> ppd_;
};
