// The rule that turns the PPD's job-control header into the one the printer needs.
#pragma once

#include "CVPJLHandler.h"
#include "CVPrintJob.h"

#include <memory>
#include <optional>
#include <string>

// The rule that turns the header the PPD produced into the one the printer needs: department code,
// device colour, colour profiles, user and domain, private print or document box, copies. Options
// are read from the job's print options at each line. Control bytes (below 0x20, and 0x7F) are
// dropped from every value before it goes into a line, so that no value can end its line early.
void handlePJL(const CVPrintJob& printJob, CVPJLHandler& handler, const std::string& line);

// handlePJL bound to the job, for CVPJLHandler::enumeratePJLFromPrintJobUsingBlock.
CVPJLRule CVDSSCRuleForPrintJob(std::shared_ptr<CVPrintJob> printJob);

// FORCE_DEVICECOLOR's flag: 1 only for the standard sRGB profile with no vendor or disabled colour
// matching asked for.
int CVDeviceColorFlag(const CVPrintOptions* options);

// The value with every byte below 0x20 and 0x7F removed from its text; numbers, booleans and none
// stay as they are.
std::optional<CVOptionValue> CVValueForPJLLine(std::optional<CVOptionValue> value);
