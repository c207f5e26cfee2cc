// Keeps an earlier filter's job-control lines out of the job body, so the printer gets one header.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

// A queue made without emit-jcl-default=false has pstops put the PPD's job-control header in
// front of the job and its job-end lines behind it. The printer must get one header, the filter's,
// so these find the earlier filter's and leave them out of the job body.

// Length of a job-control header at the start of head: the universal exit language marker, then
// PJL lines through the "@PJL ENTER LANGUAGE" line. 0 unless head begins with a complete one.
std::size_t CVIncomingJobControlHeaderLength(std::string_view head);

// Length of job-end lines at the end of tail: from a universal exit language marker to the end,
// nothing but markers and PJL lines. 0 when tail does not end so.
std::size_t CVIncomingJobControlTrailerLength(std::string_view tail);

// Copies the job file from its start to output, less an incoming header and job-end lines when the
// file is a regular one; true when everything meant for output was written.
bool CVCopyJobWithoutIncomingJobControl(std::FILE* job, std::FILE* output);
