// A job printed from a real GTK 3 print dialog on the example PPD's queue: the department code,
// the private-print password and the watermark text typed into the dialog's own fields reach the
// printer stream as DSSC lines and as a drawn watermark.
#include "ChildProcess.h"
#include "PrintedPages.h"
#include "PrinterStream.h"
#include "PrivateCupsd.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using test_support::PrivateCupsd;

namespace {

// Prints one page through GTK's own dialog to a queue whose device is a file, then takes that file
// apart. The PJL header is searched for the typed settings, and the PostScript after it is
// rendered to look for the red watermark. The setup gives cupsd the filter chain from PDF to
// printer stream and points a copy of the example PPD to a bundle made on the spot. The helper
// below does that last edit: it changes the first match only and returns the text unchanged when
// there is none.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

TEST(GtkDialogCupsdTest, TypedSettingsReachTheHeaderAndTheWatermarkIsDrawn) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "a private cupsd runs its filters as lp only when started by root";
  for (const char* program : {"cupsd", "Xvfb", "xdotool", "import"})
    if (test_support::findProgram(program).empty())
      GTEST_SKIP() << program << " is not installed";
  test_support::ChildOptions gtk;
  gtk.argv = {"/usr/bin/python3", "-c",
              "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"};
  // The import runs in a separate interpreter, as only that shows whether the GTK 3 bindings can
  // be loaded. access comes first, so that nothing is spawned when there is no Python.
  if (::access(gtk.argv[0].c_str(), X_OK) != 0 || test_support::runChild(gtk).exitStatus != 0)
    GTEST_SKIP() << "GTK 3 for Python (python3-gi, gir1.2-gtk-3.0) is not installed";
  // These are full paths from the build, not names to look up in PATH, hence access and not
  // findProgram.
  for (const char* filter : {PSTOPS, PDFTOPDF, PDFTOPS})
    if (::access(filter, X_OK) != 0)
      GTEST_SKIP() << filter << " is not installed";

  test_support::CupsdOptions options{};
  // Variables that are not set are left out altogether: getenv gives null for them, and a string
  // cannot be made from null.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* value = std::getenv(name))
      options.backendEnvironment[name] = value;
  // GTK sends PDF: cups-filters turn it into the PostScript that psfilter takes.
  std::unique_ptr<PrivateCupsd> cupsd = PrivateCupsd::start(options, {{"pstops", PSTOPS},
                                                                      {"pdftopdf", PDFTOPDF},
                                                                      {"pdftops", PDFTOPS},
                                                                      {"psfilter", PSFILTER_PATH}});
  ASSERT_NE(cupsd, nullptr) << "the private cupsd did not start";

  // Our toolkit in the bundle the PPD names, so that the watermark is drawn.
  const fs::path bundle = cupsd->root() / "Settings.plugin";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::copy_file(TOOLKIT_PATH, bundle / "Contents/MacOS/toolkit");
  // The filters run as lp, not as root, so every directory on the way to the toolkit needs search
  // permission for others, whatever the umask was.
  for (const fs::path& dir : {bundle, bundle / "Contents", bundle / "Contents/MacOS"})
    fs::permissions(dir, fs::perms(0755));
  fs::permissions(bundle / "Contents/MacOS/toolkit", fs::perms(0755));
  // The search text includes the quotes, so only the complete path value matches, and the new
  // value is quoted again. The example PPD itself is not changed.
  const fs::path ppd = cupsd->root() / "gtk.ppd";
  test_support::writeFile(
      ppd, replaced(test_support::readFile(EXAMPLE_PPD),
                    "\"/usr/lib/nubis/NubisPrintSettings.plugin\"", "\"" + bundle.string() + "\""));
  const fs::path capture = cupsd->root() / "capture";
  // The file device makes the queue write the finished stream to "capture". -E after -p enables
  // the queue and lets it accept jobs; before -p it would ask for encryption.
  ASSERT_EQ(cupsd
                ->runTool("lpadmin", {"-p", "nubis", "-v", "file://" + capture.string(), "-P",
                                      ppd.string(), "-E"})
                .exitStatus,
            0);

  const fs::path home = cupsd->root() / "home";
  fs::create_directories(home);
  test_support::ChildOptions dialog;
  // The typed values are looked for in the stream below: 4711 must come back as ACCESSCODE and
  // 8642 as PRIVPRINT.
  dialog.argv = {GTK_PRINT_DIALOG,
                 "--printer",
                 "nubis",
                 "--choose",
                 "Print Mode=Private Print",
                 "--choose",
                 "Watermark Colour=Red",
                 "--choose",
                 "Watermark Size=96 pt",
                 "--type",
                 "Department Code Number=4711",
                 "--type",
                 "Watermark Text=CONFIDENTIAL",
                 "--type",
                 "Private Print Password=8642"};
  if (const char* screenshot = std::getenv("GTK_DIALOG_SCREENSHOT"))
    dialog.argv.insert(dialog.argv.end(), {"--screenshot", screenshot});
  // A new, empty home keeps saved print settings of the tester out of the dialog, and without the
  // portal GTK shows its own dialog and not the desktop's.
  dialog.env = {{"CUPS_SERVER", cupsd->server()},
                {"CUPS_ENCRYPTION", "Never"},
                {"DISPLAY", std::nullopt},
                {"HOME", home.string()},
                {"XDG_CONFIG_HOME", home.string()},
                {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                {"GTK_USE_PORTAL", "0"}};
  dialog.ownProcessGroup = true;
  dialog.timeout = std::chrono::seconds(90);
  const test_support::ChildResult printed = test_support::runChild(dialog);
  ASSERT_EQ(printed.exitStatus, 0) << printed.out << printed.err;

  // The cupsd is new and this is its first job, so its id is 1.
  std::optional<PrivateCupsd::JobState> end = cupsd->waitForJobEnd(1);
  ASSERT_TRUE(end);
  ASSERT_EQ(end->state, IPP_JSTATE_COMPLETED);
  const std::string captured = test_support::readFile(capture);
  // This line ends the PJL header. Searching only what stands before it keeps a match in the
  // PostScript from passing for a header line.
  const auto headerEnd = captured.find("@PJL ENTER LANGUAGE = POSTSCRIPT\n");
  ASSERT_NE(headerEnd, std::string::npos);
  const std::string header = captured.substr(0, headerEnd);
  EXPECT_NE(header.find("@PJL COMMENT DSSC PRINT ACCESSCODE=4711\r\n"), std::string::npos)
      << header;
  // Sought as one string, so the two lines must follow each other directly and in this order.
  EXPECT_NE(header.find("@PJL COMMENT DSSC PRINT PRINTMODE=PRIVATE\r\n"
                        "@PJL COMMENT DSSC PRINT PRIVPRINT=8642\r\n"),
            std::string::npos)
      << "no private-print lines";
  // The password stands in its DSSC line and nowhere else in the stream.
  EXPECT_EQ(test_support::occurrences(captured, "8642"), 1u);

  const fs::path body = cupsd->root() / "body.ps";
  test_support::writeFile(body, captured.substr(headerEnd));
  const auto red = test_support::firstPageRedDots(GHOSTSCRIPT, body, cupsd->root());
  // Empty when there is no count to judge, which is told apart from a page with too few red dots.
  ASSERT_TRUE(red);
  EXPECT_GT(*red, 100) << "no red watermark on the page";
}

}  // namespace
