// psfilter as a function of its arguments and descriptors, so tests can run it in-process.
#pragma once

// One run of the filter as CUPS starts it: argv is job id, user, title, copies, options and perhaps
// a file after the program's name. The job is read from inFd when no file is named, the printer
// stream goes to outFd and messages to standard error. Neither descriptor is closed. Every file the
// run made is gone on return. Gives the exit status: 0 printed, 1 failed.
int CVRunFilter(int argc, const char* const argv[], int inFd, int outFd);
