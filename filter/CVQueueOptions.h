// Turns the queue's own PPD options and the IPP job attributes that CUPS hands on (account,
// billing, job password) into the dialog extension's settings, which the rest of the filter reads.
#pragma once

#include "CVPrintOptions.h"

// Fills in the "com.corvana.pde." settings from the PPD's options and the IPP attributes, each only
// where the job did not give that setting itself. A value the PPD does not allow is left out with
// a WARN line that never names the value. False when the job must not print: its job password
// does not suit the printer, or the queue cannot print privately.
bool CVApplyQueueOptions(CVPrintOptions& options);
