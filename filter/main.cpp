// psfilter: the CUPS filter that turns a PostScript job into the printer's stream with its DSSC
// job-control header and job-end trailer.
#include "CVCancel.h"
#include "CVFilter.h"

#include <unistd.h>

int main(int argc, char** argv) {
  CVCancel::install();
  return CVRunFilter(argc, argv, STDIN_FILENO, STDOUT_FILENO);
}
