// The registration window and flow in Qt's offscreen platform, against the devserver over HTTPS, a
// private Secret Service and a fake xdg-open first on PATH.
#include "AppDelegate.h"
#include "VPRegistrationController.h"
#include "VPServiceRequest.h"
#include "VPSignInFlow.h"
#include "VPSingleInstance.h"
#include "VPTokenStore.h"
#include "VPTranslations.h"

#include "DevServerProcess.h"
#include "ScopedEnv.h"
#include "store_support.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QTranslator>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using devserver_testing::DevServerProcess;
using nlohmann::json;
using store_testing::LogCapture;
using store_testing::storedItemsWithService;

// Turns Qt's event loop until the condition holds or the time is up, and returns whether it held.
// Sheets, replies and child processes arrive as events in this thread, so a plain sleep would hold
// back the very thing waited for. The condition runs many times; several tests assign a pointer
// inside it, which is then set when the wait succeeds.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 15000) {
  return QTest::qWaitFor(done, timeoutMs);
}

// Counts the events of one type a widget receives.
class EventCounter : public QObject {
 public:
  // The counter watches through an event filter and takes no ownership. Qt drops the filter when
  // the counter is destroyed, so a counter on the stack may go before the widget it watches.
  EventCounter(QObject* watched, QEvent::Type type) : type_(type) {
    watched->installEventFilter(this);
  }
  int count() const { return count_; }

 protected:
  // Returning false passes the event on to the widget. Returning true would swallow it and change
  // the behaviour the test is counting.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == type_)
      ++count_;
    return false;
  }

 private:
  QEvent::Type type_;
  int count_ = 0;
};

// The search goes through the whole tree below the parent. A box that has been closed but not yet
// deleted is still found there, so visibility decides, not presence.
int visibleBoxes(QWidget* parent) {
  int visible = 0;
  for (auto* box : parent->findChildren<QMessageBox*>())
    visible += box->isVisible() ? 1 : 0;
  return visible;
}

// Gives null while no box is on screen, which lets waitFor poll it. The pointer is borrowed: the
// box stays in the parent's tree, and clicking one of its buttons may end its life.
QMessageBox* visibleBox(QWidget* parent) {
  for (auto* box : parent->findChildren<QMessageBox*>()) {
    if (box->isVisible())
      return box;
  }
  return nullptr;
}

// Removes the mnemonic marks, so "&Retry" compares equal to "Retry". The text comes in by value,
// and the removal works on that copy.
QString plain(QString text) {
  return text.remove(u'&');
}

// Sorted, because a message box lays out its buttons in the order of the desktop's style. Expected
// lists must therefore be written in alphabetical order, as in "Cancel", "Retry".
QStringList buttonTexts(QMessageBox* box) {
  QStringList texts;
  for (auto* button : box->buttons())
    texts << plain(button->text());
  texts.sort();
  return texts;
}

// Compares without mnemonics and returns straight after the click, because the click's handlers
// may close the box. A missing button is recorded as a failure but does not end the test.
void click(QMessageBox* box, const QString& text) {
  for (auto* button : box->buttons()) {
    if (plain(button->text()) == text) {
      button->click();
      return;
    }
  }
  ADD_FAILURE() << "no button " << text.toStdString();
}

// The libcurl callback for both headers and body; the user pointer is the string to fill. It must
// report the full size * n bytes, as any other count makes curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Plays the browser: opens the sign-in page and gives the redirect's target.
std::string followSignIn(const std::string& loginURL, const std::string& caFile) {
  std::string headers, body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, loginURL.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // Curl does not follow redirects unless told to, and here it must not: the target has a scheme
  // of the application's own. The redirect's Location therefore stays readable in the headers. If
  // no such header came, the function ends with the empty string.
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  std::istringstream lines(headers);
  for (std::string line; std::getline(lines, line);) {
    // Both spellings of the prefix are 10 characters long. Lines are split at the newline, so each
    // still ends in a carriage return. With the last kept character at index p the length is p -
    // 9: in "Location: a:b\r" p is 12, which gives the 3 characters "a:b".
    if (line.rfind("Location: ", 0) == 0 || line.rfind("location: ", 0) == 0)
      return line.substr(10, line.find_last_not_of("\r") - 9);
  }
  return {};
}

// A file that does not exist gives an empty list, not an error. The tests rely on this when they
// poll for the opener's log before the opener has run.
std::vector<std::string> readLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Stops the keyring daemon for the object's lifetime, so every store call runs into its deadline.
class StoppedKeyring {
 public:
  // SECRET_SERVICE_PID must be set to the keyring daemon's process number, as it is read here
  // without a check. A stopped daemon keeps its place on the bus but answers nothing, which
  // differs from having no daemon at all.
  StoppedKeyring() : pid_(static_cast<pid_t>(std::atoi(std::getenv("SECRET_SERVICE_PID")))) {
    ::kill(pid_, SIGSTOP);
  }
  // Resumes the daemon also when an ASSERT leaves the block early. Left stopped, it would make the
  // keyring calls of the tests that follow time out as well.
  ~StoppedKeyring() { ::kill(pid_, SIGCONT); }
  // A copy's destructor would resume the daemon while the first object still counts on it being
  // stopped.
  StoppedKeyring(const StoppedKeyring&) = delete;
  StoppedKeyring& operator=(const StoppedKeyring&) = delete;

 private:
  pid_t pid_;
};

// The server, the opener script and the environment are shared by the whole suite; the log capture
// and the window belong to one test. A typical test calls signInWithGoogle, gives the returned
// address to followSignIn, and hands the redirect to an AppDelegate that has been told of the
// window. Server scenarios can be changed between those steps to make one chosen request slow or
// wrong.
class Registration : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dev_ = DevServerProcess::start().release();
    fakeBin_ = new store_testing::TempDir();
    // The script's first act is to append its arguments as one line to the log, and only then does
    // it look at the failure switch. A launch that fails is therefore logged too.
    const fs::path opener = fakeBin_->path() / "xdg-open";
    // FAKE_XDG_OPEN_FAIL: fails as xdg-open does on a desktop without a browser.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$FAKE_XDG_OPEN_LOG\"\n"
                             "if [ -n \"$FAKE_XDG_OPEN_FAIL\" ]; then\n"
                             "  echo \"xdg-open: no method available for opening '$1'\" >&2\n"
                             "  exit 3\nfi\n";
    // The file needs its execute bit, or the search along PATH would pass over it.
    fs::permissions(opener, fs::perms::owner_all);
    // The script's directory goes in front of the existing PATH so that it is found before a real
    // opener. The keyring deadline of 1500 ms keeps tests with a stopped daemon short: even two
    // calls in a row take about 3 s, well inside waitFor's 15 s.
    const std::pair<std::string, std::string> settings[] = {
        {"PATH", fakeBin_->path().string() + ":" + std::getenv("PATH")},
        {"FAKE_XDG_OPEN_LOG", (fakeBin_->path() / "opened").string()},
        {"CURL_CA_BUNDLE", dev_->caFile()},
        {"CLOUDREG_SECRET_TIMEOUT_MS", "1500"}};
    for (const auto& [name, value] : settings)
      suiteEnv_.push_back(std::make_unique<test_support::ScopedEnv>(name, value));
  }
  static void TearDownTestSuite() {
    // Goes first because the settings name files that belong to the server and the temporary
    // directory, which are deleted next.
    suiteEnv_.clear();
    delete dev_;
    delete fakeBin_;
  }

  // The server, the opener's log and the keyring outlive a test, so each one starts by emptying
  // them. Without that the exact counts of requests, launches and stored items would include what
  // an earlier test left. The log capture begins last, so nothing logged during the cleaning gets
  // into it.
  void SetUp() override {
    ASSERT_NE(dev_, nullptr);
    dev_->setScenario(json::object());
    dev_->clearRequests();
    fs::remove(openedLog());
    store_testing::removeItemsWithService(VPTokenStoreTokenService);
    store_testing::removeItemsWithService(VPTokenStoreEphemeralCodeService);
    log_ = std::make_unique<LogCapture>();
  }
  // Ends the log capture, closes what is still open, then deletes the window. A test that deletes
  // the window itself must set controller_ to null, or it would be deleted twice here. The last
  // call handles events that the closing has posted.
  void TearDown() override {
    log_.reset();
    for (QWidget* w : QApplication::topLevelWidgets())
      w->close();
    delete controller_;
    QCoreApplication::processEvents();
  }

  static fs::path openedLog() { return fakeBin_->path() / "opened"; }
  // Each line is one run of the opener, so the size of the list is the number of times a browser
  // was asked for.
  static std::vector<std::string> opened() { return readLines(openedLog()); }

  // Returns with the server listing ended, whether it succeeded or failed. awakeFromNib starts the
  // listing, hence working() is expected at once and then waited out. EXPECT is used since ASSERT
  // cannot stand in a function that returns a value. The old pointer is overwritten, so a test
  // that loads a second window has to delete the first.
  VPRegistrationController* loadWindow() {
    controller_ = new VPRegistrationController(QStringLiteral("9.8.7"), QStringLiteral("(c) test"));
    controller_->setRegistrationServer(QString::fromStdString(dev_->server()));
    controller_->awakeFromNib();
    controller_->showWindow();
    EXPECT_TRUE(controller_->working());
    EXPECT_TRUE(waitFor([&] { return !controller_->working(); }));
    return controller_;
  }

  // Looks for the address kept under Qt::UserRole, not for the title shown. It gives -1 when no
  // row has it, and a combo box takes -1 as no selection. The cast relies on the pop-up using a
  // QStandardItemModel.
  int indexOfAddress(const QString& address) const {
    auto* model = static_cast<QStandardItemModel*>(controller_->serverPopUp()->model());
    for (int row = 0; row < model->rowCount(); ++row) {
      if (model->item(row)->data(Qt::UserRole).toString() == address)
        return row;
    }
    return -1;
  }

  // Works once a listing that names the devserver has been loaded; before that there is no row to
  // find. The choice goes through the pop-up itself, so the window's own reaction to a selection
  // runs as well.
  void chooseTestServer() {
    controller_->serverPopUp()->setCurrentIndex(
        indexOfAddress(QString::fromStdString(dev_->server())));
  }

  // The window's half of a registration against the devserver; gives the login URL opened.
  std::string signInWithGoogle() {
    loadWindow();
    chooseTestServer();
    EXPECT_TRUE(controller_->googleButton()->isEnabled());
    controller_->googleButton()->click();
    // The opener runs as a process of its own and writes its log when it gets to it, so the click
    // alone does not mean that there is a line to read.
    EXPECT_TRUE(waitFor([] { return !opened().empty(); }));
    // A failed EXPECT above does not stop the function, and front() on an empty list is undefined,
    // so the list is checked again.
    return opened().empty() ? std::string() : opened().front();
  }

  // Keeps the order in which the server recorded the requests, so index 1 is the second request to
  // that path. The full entries are returned to let tests look at the query and headers.
  std::vector<json> requestsTo(const std::string& path) const {
    std::vector<json> found;
    for (const auto& r : dev_->requests()) {
      if (r["path"] == path)
        found.push_back(r);
    }
    return found;
  }

  // Plain pointers, created and deleted by the two suite functions, so they are gone before the
  // program's static destructors run.
  static inline DevServerProcess* dev_ = nullptr;
  static inline store_testing::TempDir* fakeBin_ = nullptr;
  static inline std::vector<std::unique_ptr<test_support::ScopedEnv>> suiteEnv_;
  std::unique_ptr<LogCapture> log_;
  // Owned by the fixture but kept as a plain pointer, because some tests delete the window midway
  // and load another. It starts as null in each test, since googletest builds a new fixture object
  // every time.
  VPRegistrationController* controller_ = nullptr;
};

// --- The sign-in's phases ---

TEST(SignInFlow, EachStepOnlyFromThePhasesThatAllowIt) {
  using Phase = VPSignInFlow::Phase;
  VPSignInFlow flow;
  int changes = 0;
  int quits = 0;
  // Connected without a queue, so the counters have moved by the time a step returns and can be
  // checked right after it. No event loop is needed in this test.
  QObject::connect(&flow, &VPSignInFlow::phaseChanged, [&] { ++changes; });
  QObject::connect(&flow, &VPSignInFlow::quitDue, [&] { ++quits; });

  EXPECT_TRUE(flow.startListing());
  EXPECT_FALSE(flow.choiceLocked());  // a choice can be made while the listing loads
  EXPECT_TRUE(flow.startSignIn());
  flow.listingEnded();  // a late listing leaves the sign-in alone
  EXPECT_EQ(flow.phase(), Phase::StartingSignIn);
  // While the sign-in is starting, a second one, a new listing and a cancel are all refused.
  // Cancelling becomes possible once the flow waits for the browser, as the end of this test
  // shows.
  EXPECT_FALSE(flow.startSignIn());
  EXPECT_FALSE(flow.startListing());
  EXPECT_FALSE(flow.cancelSignIn());
  EXPECT_TRUE(flow.waitForBrowser("https://example.test/signin"));
  EXPECT_EQ(flow.loginURL(), "https://example.test/signin");
  EXPECT_TRUE(flow.busy());
  // A second link is refused while the first is being waited for.
  EXPECT_FALSE(flow.waitForBrowser("https://example.test/other"));

  EXPECT_TRUE(flow.beginCompleting());
  EXPECT_TRUE(flow.loginURL().isEmpty());
  EXPECT_FALSE(flow.beginCompleting());
  EXPECT_FALSE(flow.cancelSignIn());
  // False means that the quit is put off, not dropped: the flow remembers it and emits quitDue
  // when registered() is called. Quitting at this point would lose a registration that is about to
  // be saved.
  EXPECT_FALSE(flow.quitNowOrWhenCompleted());
  EXPECT_EQ(quits, 0);
  flow.registered();
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(flow.choiceLocked());
  EXPECT_FALSE(flow.busy());
  // With the registration done the answer is true and the caller may quit by itself. No second
  // quitDue follows, which the last check of the test confirms.
  EXPECT_TRUE(flow.quitNowOrWhenCompleted());
  flow.signedOut();
  EXPECT_EQ(flow.phase(), Phase::Idle);
  // The six changes are startListing, startSignIn, waitForBrowser, beginCompleting, registered and
  // signedOut. The late listingEnded and the refused steps emit nothing, so a step that starts to
  // signal without moving the phase would show up here.
  EXPECT_EQ(changes, 6);

  // A redirect from a sign-in of an earlier run may come in any phase; a cancelled wait goes idle.
  EXPECT_TRUE(flow.beginCompleting());
  // A failure is not a dead end: a new sign-in is accepted straight from it.
  flow.failed();
  EXPECT_TRUE(flow.startSignIn());
  EXPECT_TRUE(flow.waitForBrowser("https://example.test/signin"));
  EXPECT_TRUE(flow.cancelSignIn());
  EXPECT_EQ(flow.phase(), Phase::Idle);
  // Still the one quit from before. Neither the failure nor the cancel brings the request up
  // again.
  EXPECT_EQ(quits, 1);
}

// --- The redirect's code ---

TEST(CodeExtraction, EveryCaseAndItsLogLineWithTheCodeMasked) {
  const std::string unknownScheme = "The supplied URL is not valid because the scheme is unknown: ";
  const std::string missing =
      "The supplied URL is not valid because it is missing a required component: ";
  const std::string noCode = "The supplied URL did not contain a valid code: ";
  const std::string empty =
      "The supplied URL contains an empty code parameter, it is being ignored: ";
  const std::string twice =
      "The supplied URL contains more than one code, only the first code will be used: ";
  // The log is compared as a whole and in order. An empty list therefore means that the case must
  // log nothing.
  struct Case {
    std::string url;
    std::optional<std::string> code;
    std::vector<std::string> log;
  };
  const std::string base = "printdriverregistration://desktop_registration";
  // An empty code is logged and skipped: "?code=&code=SECRETA" still gives SECRETA, while a lone
  // "?code=" logs both the empty parameter and the absence of a valid code. Percent escapes are
  // decoded, but a plus sign stays a plus. Scheme, host and parameter name must match in case.
  // "Code" is not accepted as the parameter, yet its value is hidden in the log all the same.
  const std::vector<Case> cases = {
      {base + "?code=SECRETA", "SECRETA", {}},
      {"quorvel://desktop_registration?code=SECRETA", "SECRETA", {}},
      {"vaporprint://desktop_registration?code=SECRETA", "SECRETA", {}},
      {base + "?state=1&code=SECRETA&code=SECRETB",
       "SECRETA",
       {twice + base + "?state=1&code=(hidden)&code=(hidden)"}},
      {base + "?code=&code=SECRETA", "SECRETA", {empty + base + "?code=&code=(hidden)"}},
      {base + "?code&code=SECRETA", "SECRETA", {empty + base + "?code&code=(hidden)"}},
      {base + "?code=SECRET%2BA%20B", "SECRET+A B", {}},
      {base + "?code=SECRET+A", "SECRET+A", {}},
      {base + "?code=", std::nullopt, {empty + base + "?code=", noCode + base + "?code="}},
      {base + "?state=1", std::nullopt, {noCode + base + "?state=1"}},
      {base, std::nullopt, {noCode + base}},
      {"https://desktop_registration?code=SECRETA",
       std::nullopt,
       {unknownScheme + "https://desktop_registration?code=(hidden)"}},
      {"PrintDriverRegistration://desktop_registration?code=SECRETA",
       std::nullopt,
       {unknownScheme + "PrintDriverRegistration://desktop_registration?code=(hidden)"}},
      {"printdriverregistration://elsewhere?code=SECRETA",
       std::nullopt,
       {missing + "printdriverregistration://elsewhere?code=(hidden)"}},
      {"printdriverregistration://Desktop_Registration?code=SECRETA",
       std::nullopt,
       {missing + "printdriverregistration://Desktop_Registration?code=(hidden)"}},
      {"printdriverregistration:desktop_registration?code=SECRETA",
       std::nullopt,
       {missing + "printdriverregistration:desktop_registration?code=(hidden)"}},
      {base + "?Code=SECRETA#code=x", std::nullopt, {noCode + base + "?Code=(hidden)#code=x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A new capture for each case, so that one case's lines are not counted for the next. It ends
    // with the loop body, before another begins.
    LogCapture log;
    const QString text = QString::fromStdString(c.url);
    // The original text goes in beside the parsed address because QUrl puts scheme and host into
    // lower case. Cases with capital letters could not be told apart, nor logged as they came,
    // from the QUrl alone.
    const auto code = AppDelegate::codeFromCompletedOAuthRequestURL(QUrl(text), text);
    EXPECT_EQ(code ? std::optional(code->toStdString()) : std::nullopt, c.code);
    EXPECT_EQ(log.lines(), c.log);
    // Works because the codes in the table's query strings begin with SECRET. A new case has to
    // keep that prefix, or this check would pass without testing anything.
    for (const auto& line : log.lines())
      EXPECT_EQ(line.find("SECRET"), std::string::npos);
  }
}

// --- The window ---

TEST_F(Registration, MenuOfSevenItemsKeptAcrossRebuilds) {
  // In these scenario literals a braced list of pairs that each begin with a string becomes a JSON
  // object. The servers are thus an object that maps titles to addresses, and the same rule shapes
  // the other scenarios in the file.
  dev_->setScenario({{"registration_servers",
                      {{"json",
                        {{"data",
                          {{"servers",
                            {{"AA", "a.example.test"},
                             {"BB", "b.example.test:444"},
                             {"CC", "quorvel.example.test"}}}}}}}}}});
  loadWindow();
  auto* popUp = controller_->serverPopUp();
  auto* model = static_cast<QStandardItemModel*>(popUp->model());
  // Seven rows are the "Select..." item, a separator, the three servers, a separator and the
  // "Custom..." item. Without servers four remain, the number that the tests of a failed listing
  // expect.
  ASSERT_EQ(model->rowCount(), 7);
  EXPECT_EQ(model->item(0), controller_->selectMenuItem());
  EXPECT_EQ(model->item(0)->text(), "Select...");
  EXPECT_EQ(model->item(1)->data(Qt::AccessibleDescriptionRole).toString(), "separator");
  EXPECT_EQ(model->item(5)->data(Qt::AccessibleDescriptionRole).toString(), "separator");
  EXPECT_EQ(model->item(6), controller_->customMenuItem());
  EXPECT_EQ(model->item(6)->text(), "Custom...");
  QStringList titles, tips;
  for (int row = 2; row < 5; ++row) {
    titles << model->item(row)->text();
    tips << model->item(row)->toolTip();
    EXPECT_EQ(model->item(row)->data(Qt::UserRole).toString(), model->item(row)->toolTip());
  }
  // Sorted on both sides, so the order in which the servers appear in the menu is deliberately
  // left open.
  titles.sort();
  tips.sort();
  EXPECT_EQ(titles, QStringList({"AA", "BB", "CC"}));
  EXPECT_EQ(tips, QStringList({"a.example.test", "b.example.test:444", "quorvel.example.test"}));

  // The pointers are kept to compare identity, not text. The two fixed items must live through a
  // rebuild as the same objects, because a pointer taken before it would otherwise dangle.
  // Rebuilding twice also shows that server rows are replaced and not added again.
  QStandardItem* select = controller_->selectMenuItem();
  QStandardItem* custom = controller_->customMenuItem();
  controller_->updateServerListingMenu();
  controller_->updateServerListingMenu();
  EXPECT_EQ(model->rowCount(), 7);
  EXPECT_EQ(controller_->selectMenuItem(), select);
  EXPECT_EQ(controller_->customMenuItem(), custom);
  EXPECT_EQ(model->item(0), select);
  EXPECT_EQ(model->item(6), custom);
}

TEST_F(Registration, SelectionDecidesServerAndControls) {
  loadWindow();
  auto* popUp = controller_->serverPopUp();
  int serverChanges = 0, selectedChanges = 0, customChanges = 0;
  QObject::connect(controller_, &VPRegistrationController::serverChanged, [&] { ++serverChanges; });
  QObject::connect(controller_, &VPRegistrationController::isServerSelectedChanged,
                   [&] { ++selectedChanges; });
  QObject::connect(controller_, &VPRegistrationController::isCustomChanged,
                   [&] { ++customChanges; });
  // "Custom..." is the last row however many servers the listing brought, so the index is taken
  // from the count.
  const int last = popUp->count() - 1;
  struct Case {
    const char* name;
    int index;
    bool selected;
    bool custom;
    QString server;
  };
  const QString address = QString::fromStdString(dev_->server());
  const Case cases[] = {
      {"server item", indexOfAddress(address), true, false, address},
      {"Select...", 0, false, false, QString()},
      {"separator", 1, false, false, QString()},
      {"Custom... with text", last, true, true, QStringLiteral("my.example.test:8443")},
  };
  // Typed before any case runs. The first three cases then prove that text waiting in the field
  // does not leak into server() while another row is selected.
  controller_->customServerField()->setText("my.example.test:8443");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set back for each case, since the checks below ask for at least one signal per selection.
    // That holds even from "Select..." to the separator, where none of the three values changes.
    serverChanges = selectedChanges = customChanges = 0;
    controller_->setSelectedServerIndex(c.index);  // as the pop-up's binding does
    EXPECT_EQ(controller_->isServerSelected(), c.selected);
    EXPECT_EQ(controller_->isCustom(), c.custom);
    EXPECT_EQ(controller_->server(), c.server);
    // Comparing two QStrings treats null and empty as equal. Null here means that no server is
    // chosen, so it has to be checked apart from the text.
    EXPECT_EQ(controller_->server().isNull(), c.server.isNull());
    EXPECT_EQ(controller_->googleButton()->isEnabled(), c.selected);
    EXPECT_EQ(controller_->microsoftButton()->isEnabled(), c.selected);
    EXPECT_EQ(controller_->customServerField()->isEnabled(), c.custom);
    EXPECT_GE(serverChanges, 1);
    EXPECT_GE(selectedChanges, 1);
    EXPECT_GE(customChanges, 1);
  }
  // Custom with nothing typed is still a selection; its server is the empty text.
  controller_->customServerField()->clear();
  // Selection and usability are two things: the empty custom row counts as selected, although the
  // sign-in buttons are disabled while the field is blank.
  EXPECT_TRUE(controller_->isServerSelected());
  EXPECT_EQ(controller_->server(), QString(""));
  EXPECT_FALSE(controller_->server().isNull());
}

TEST_F(Registration, ListingFailuresShowASheetAndLeaveSelectAndCustom) {
  struct Case {
    const char* name;
    json scenario;
    QString message;
    QString informative;
    QStringList buttons;
    std::string logLine;
  };
  const Case cases[] = {
      {"not JSON",
       {{"registration_servers", {{"body", "<html>maintenance</html>"}}}},
       "Server is not responding",
       // The default server is an administrator's setting: the user sees which one failed.
       QStringLiteral("The server tried was %1.").arg(QString::fromStdString(dev_->server())),
       {"OK"},
       "An error occurred while obtaining the server listing: Error Domain=com.corvana.pdes.k4.api "
       "Code=4097 \"Server is not responding\""},
      {"empty listing",
       {{"registration_servers", {{"json", {{"data", {{"servers", json::object()}}}}}}}},
       "Registration is unavailable",
       "Registration could not be completed at this time, please try again.",
       {"Cancel", "Retry"},
       "The server responded with an empty listing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dev_->setScenario(c.scenario);
    log_.reset();  // one capture at a time: a capture ends by restoring the system log
    log_ = std::make_unique<LogCapture>();
    loadWindow();
    QMessageBox* sheet = nullptr;
    // The end of the listing does not mean that the sheet is already on screen, so its appearance
    // is waited for separately.
    ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
    EXPECT_EQ(sheet->text(), c.message);
    EXPECT_EQ(sheet->informativeText(), c.informative);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(buttonTexts(sheet), c.buttons);
    // The four rows left are the two fixed items and their separators, which puts "Custom..." at
    // index 3. That index is used further down.
    EXPECT_EQ(controller_->serverPopUp()->count(), 4);
    ASSERT_FALSE(log_->lines().empty());
    // rfind with position 0 is a test for the beginning of the line. The details that follow the
    // error's code and text are left open.
    EXPECT_EQ(log_->lines().front().rfind(c.logLine, 0), 0u) << log_->lines().front();
    EXPECT_FALSE(log_->anyLineContains("Dialog dismissed"));
    // The lists are in alphabetical order, so this presses "OK" in the first case and "Cancel" in
    // the second. "Retry" is avoided because it would ask the server again.
    click(sheet, c.buttons.front());
    EXPECT_TRUE(waitFor([&] { return log_->anyLineContains("Dialog dismissed"); }));
    EXPECT_TRUE(controller_->isVisible());
    controller_->serverPopUp()->setCurrentIndex(3);
    EXPECT_TRUE(controller_->isCustom());
    controller_->customServerField()->setText("mine.example.test");
    EXPECT_TRUE(controller_->googleButton()->isEnabled());
    // The next round loads a window of its own, so this one goes now. The null keeps TearDown from
    // deleting it again if the loop ends here.
    delete controller_;
    controller_ = nullptr;
  }
}

TEST_F(Registration, SuccessfulLoginStoresCodeOpensBrowserAndWaits) {
  const std::string loginURL = signInWithGoogle();
  ASSERT_EQ(opened().size(), 1u);
  EXPECT_EQ(loginURL.rfind("https://" + dev_->server() + "/signin?request=", 0), 0u);
  const auto login = requestsTo("/api/desktop/v2/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0]["query"]["provider"], "google");
  EXPECT_EQ(login[0]["query"]["scheme"], "printdriverregistration");
  const auto items = storedItemsWithService(VPTokenStoreEphemeralCodeService);
  // One item, filed under the server's address in the "generic" attribute. The code has to be in
  // the keyring by the time the browser opens, as the redirect can only be exchanged together with
  // it.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].attributes.at("generic"), dev_->server());
  EXPECT_EQ(std::string(items[0].secret.begin(), items[0].secret.end()).rfind("eph-", 0), 0u);
  // The window waits with the browser: it does not go away behind it.
  EXPECT_TRUE(controller_->isVisible());
  EXPECT_TRUE(controller_->working());
  EXPECT_EQ(controller_->signInFlow()->phase(), VPSignInFlow::Phase::WaitingForBrowser);
  // The devserver's ephemeral codes start with "eph-", as checked above, so searching for the
  // prefix is enough to show that the code was not logged.
  EXPECT_FALSE(log_->anyLineContains("eph-"));
}

TEST_F(Registration, QuorvelInTheAddressAsksForTheQuorvelScheme) {
  loadWindow();
  controller_->serverPopUp()->setCurrentIndex(controller_->serverPopUp()->count() - 1);
  // A host name that contains the word, with the devserver's own port. The request still arrives
  // at the devserver, where its query can be read.
  controller_->customServerField()->setText(
      QStringLiteral("quorvel.localhost:%1").arg(dev_->port()));
  controller_->microsoftButton()->click();
  ASSERT_TRUE(waitFor([] { return !opened().empty(); }));
  const auto login = requestsTo("/api/desktop/v2/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0]["query"]["provider"], "microsoft");
  EXPECT_EQ(login[0]["query"]["scheme"], "quorvel");
  // Follows the link to its end: the scheme sent with the login request is the one the redirect
  // comes back with, and so decides which address the desktop has to hand to the application.
  EXPECT_EQ(followSignIn(opened().front(), dev_->caFile())
                .rfind("quorvel://desktop_registration?code=", 0),
            0u);
}

TEST_F(Registration, AnotherSenderDoesNothing) {
  loadWindow();
  chooseTestServer();
  dev_->clearRequests();
  // startSignIn picks the provider by the button that sent the click. Any other sender, or none,
  // must leave the flow idle and not fall back to one of the providers.
  controller_->startSignIn(controller_->cancelButton());
  controller_->startSignIn(nullptr);
  EXPECT_FALSE(controller_->working());
  // A request is made at once or not at all.
  EXPECT_TRUE(controller_->findChildren<VPServiceRequest*>().empty());
  EXPECT_EQ(controller_->signInFlow()->phase(), VPSignInFlow::Phase::Idle);
  EXPECT_TRUE(dev_->requests().empty());
  EXPECT_TRUE(opened().empty());
}

TEST_F(Registration, LoginErrorShowsTheDescriptionAndOpensNothing) {
  // The answer carries a code but no sign-in address, so it counts as an error as a whole. The
  // code in it must not be stored either, which the last check covers.
  dev_->setScenario({{"login", {{"json", {{"data", {{"code", "eph-x"}}}}}}}});
  loadWindow();
  chooseTestServer();
  controller_->googleButton()->click();
  QMessageBox* sheet = nullptr;
  ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
  // Compared as a whole, full stop included. A failed exchange shows the same words without one,
  // so the two texts are separate entries for a translator.
  EXPECT_EQ(sheet->text(), "An unexpected error occured.");
  EXPECT_TRUE(log_->anyLineContains("An error occurred while obtaining the login URL: "));
  EXPECT_TRUE(controller_->isVisible());
  EXPECT_FALSE(controller_->working());
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(storedItemsWithService(VPTokenStoreEphemeralCodeService).empty());
}

TEST_F(Registration, MendNoBrowserWhenTheCodeCannotBeStored) {
  dev_->setScenario({{"login", {{"delay_ms", 300}}}});
  loadWindow();
  chooseTestServer();
  QMessageBox* sheet = nullptr;
  {
    // The daemon is stopped only after the window has loaded, so the step that fails is the
    // storing of the code. It runs into the 1500 ms deadline and the sheet follows. The block ends
    // before the other checks, so the daemon is awake again for them.
    StoppedKeyring stopped;
    controller_->googleButton()->click();
    ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
  }
  EXPECT_EQ(sheet->text(), "The sign-in could not be started");
  EXPECT_TRUE(log_->anyLineContains("Failed to add or update the Nubis Print ephemeral code"));
  // Shows the order of the steps: store first, open the browser second. In the other order the
  // user could sign in and come back to an application that has no code to exchange.
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(controller_->isVisible());
}

// --- The flow ---

TEST_F(Registration, FullFlowWithTheSecondProcessHandingTheURLOver) {
  VPSingleInstance instance;
  // Claimed before the second process starts. Otherwise that process would find no primary, become
  // one itself and open its own window instead of handing the address over.
  ASSERT_EQ(instance.claimOrHandOver(QString()), VPSingleInstance::Role::Primary);
  AppDelegate delegate;
  int terminated = 0;
  QObject::connect(&delegate, &AppDelegate::terminateRequested, [&] { ++terminated; });
  // Joins the listening instance to the delegate, so an address received from another process
  // takes the same path as one given to completeSignIn directly.
  QObject::connect(&instance, &VPSingleInstance::urlReceived, &delegate,
                   &AppDelegate::completeSignIn);

  const std::string loginURL = signInWithGoogle();
  delegate.setWindowController(controller_);
  const std::string redirect = followSignIn(loginURL, dev_->caFile());
  ASSERT_EQ(redirect.rfind("printdriverregistration://desktop_registration?code=c2-", 0), 0u);

  QProcess second;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  second.setProcessEnvironment(env);
  // The redirect is the only argument, the way a desktop starts the handler of a scheme.
  second.start(CLOUDREG_PATH, {QString::fromStdString(redirect)});
  // Waiting through the event loop matters here: this process has to accept the second one's
  // connection in the same thread. A blocking wait for the child would leave it without anyone to
  // talk to.
  ASSERT_TRUE(waitFor([&] { return second.state() == QProcess::NotRunning; }));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();

  QMessageBox* sheet = nullptr;
  ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
  EXPECT_EQ(sheet->text(), "The registration process completed successfully");
  EXPECT_EQ(sheet->informativeText(), "You can now submit your print jobs.");
  EXPECT_EQ(sheet->icon(), QMessageBox::Information);
  EXPECT_EQ(buttonTexts(sheet), QStringList{"OK"});
  EXPECT_TRUE(controller_->isVisible());
  EXPECT_FALSE(controller_->working());

  const auto tokens = storedItemsWithService(VPTokenStoreTokenService);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].attributes.at("generic"), dev_->server());
  EXPECT_EQ(tokens[0].attributes.at("account"), "user@example.test");
  const std::string token(tokens[0].secret.begin(), tokens[0].secret.end());
  EXPECT_EQ(token.rfind("tok-", 0), 0u);
  // A finished registration leaves the token and nothing else. The ephemeral code is of use for a
  // single exchange and is removed after it.
  EXPECT_TRUE(storedItemsWithService(VPTokenStoreEphemeralCodeService).empty());
  const auto info = requestsTo("/api/session/user_info");
  ASSERT_EQ(info.size(), 1u);
  // The server's record holds a SHA-256 digest in place of the token. Hashing the stored token
  // gives the same digest, which proves that the token saved is the one used for the request.
  EXPECT_EQ(info[0]["headers"]["authorization"],
            "Bearer sha256:" + DevServerProcess::sha256Hex(token));
  // Neither secret may reach the log. The part of the redirect from "c2-" to its end is the code
  // alone, so a line that quotes the address with the code hidden still passes.
  for (const auto& line : log_->lines()) {
    EXPECT_EQ(line.find(token), std::string::npos);
    EXPECT_EQ(line.find(redirect.substr(redirect.find("c2-"))), std::string::npos);
  }

  // Success alone does not end the application. It ends when the user has dismissed the sheet, so
  // the message cannot vanish unread.
  EXPECT_EQ(terminated, 0);
  click(sheet, "OK");
  EXPECT_TRUE(waitFor([&] { return terminated == 1; }));

  // The same redirect again: nothing is waiting for it any more.
  delegate.completeSignIn(QString::fromStdString(redirect));
  ASSERT_TRUE(waitFor([&] { return delegate.notCompletedAlert() != nullptr; }));
  QMessageBox* alert = delegate.notCompletedAlert();
  EXPECT_TRUE(alert->isVisible());
  EXPECT_EQ(alert->windowModality(), Qt::ApplicationModal);
  // Registered all the same: the alert says so, and is no red one.
  EXPECT_EQ(alert->icon(), QMessageBox::Information);
  EXPECT_EQ(alert->text(), "The registration process could not be completed");
  EXPECT_EQ(alert->informativeText(),
            QStringLiteral("The registration process has been completed or has timed out.\n"
                           "This computer is registered with %1.")
                .arg(QString::fromStdString(dev_->server())));
  // The order of the buttons is checked here, unlike in buttonTexts, which sorts them.
  ASSERT_EQ(alert->buttons().size(), 2);
  EXPECT_EQ(plain(alert->buttons()[0]->text()), "Start again");
  EXPECT_EQ(plain(alert->buttons()[1]->text()), "Quit");
  // Hidden on purpose, so that "Start again" has to bring the window back and not merely leave it
  // where it was.
  controller_->hide();
  click(alert, "Start again");
  EXPECT_TRUE(waitFor([&] { return controller_->isVisible(); }));
  EXPECT_EQ(terminated, 1);
  // One exchange in total: the repeated redirect was turned away before anything was sent to the
  // server.
  EXPECT_EQ(requestsTo("/api/desktop/v2/token").size(), 1u);

  delegate.completeSignIn(QString::fromStdString(redirect));
  ASSERT_TRUE(waitFor([&] { return delegate.notCompletedAlert() != nullptr; }));
  click(delegate.notCompletedAlert(), "Quit");
  EXPECT_TRUE(waitFor([&] { return terminated == 2; }));
}

TEST_F(Registration, UserInfoFailingStoresTheTokenWithoutAccount) {
  dev_->setScenario({{"user_info", {{"status", 500}, {"body", "oops"}}}});
  const std::string redirect = followSignIn(signInWithGoogle(), dev_->caFile());
  AppDelegate delegate;
  delegate.setWindowController(controller_);
  delegate.completeSignIn(QString::fromStdString(redirect));
  QMessageBox* sheet = nullptr;
  ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
  EXPECT_EQ(sheet->text(), "The registration process completed successfully");
  EXPECT_TRUE(log_->anyLineContains("The user's email address could not be determined: "));
  const auto tokens = storedItemsWithService(VPTokenStoreTokenService);
  ASSERT_EQ(tokens.size(), 1u);
  // The attribute is absent, not empty. The e-mail address is an extra, and failing to get it must
  // not cost the user a valid token.
  EXPECT_EQ(tokens[0].attributes.count("account"), 0u);
  EXPECT_TRUE(storedItemsWithService(VPTokenStoreEphemeralCodeService).empty());
}

TEST_F(Registration, ExchangeErrorKeepsTheCodeAndTheWindow) {
  const std::string redirect = followSignIn(signInWithGoogle(), dev_->caFile());
  // Set after the sign-in page has been followed, so the login runs normally and only the exchange
  // gets an answer without a token.
  dev_->setScenario({{"token", {{"json", {{"data", json::object()}}}}}});
  AppDelegate delegate;
  delegate.setWindowController(controller_);
  delegate.completeSignIn(QString::fromStdString(redirect));
  // Checked without a wait: the window must show the work by the time completeSignIn returns,
  // before any answer can have come.
  EXPECT_TRUE(controller_->working());
  QMessageBox* sheet = nullptr;
  ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
  EXPECT_EQ(sheet->text(), "An unexpected error occured");
  EXPECT_FALSE(controller_->working());
  EXPECT_TRUE(log_->anyLineContains("An error occurred while attempting to obtain the token: "));
  // The code stays in the keyring after a failed exchange, in contrast to a successful one. The
  // sign-in is thus not thrown away because of one bad answer.
  EXPECT_EQ(storedItemsWithService(VPTokenStoreEphemeralCodeService).size(), 1u);
  EXPECT_TRUE(storedItemsWithService(VPTokenStoreTokenService).empty());
}

TEST_F(Registration, RedirectWithoutCodeIsNotExchanged) {
  // The devserver puts the requested scheme in place of {scheme}, as the ASSERT on the redirect
  // confirms.
  dev_->setScenario({{"signin", {{"location", "{scheme}://desktop_registration?state=1"}}}});
  const std::string redirect = followSignIn(signInWithGoogle(), dev_->caFile());
  ASSERT_EQ(redirect, "printdriverregistration://desktop_registration?state=1");
  AppDelegate delegate;
  delegate.setWindowController(controller_);
  delegate.completeSignIn(QString::fromStdString(redirect));
  QMessageBox* sheet = nullptr;
  ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
  EXPECT_EQ(sheet->text(), "The sign-in could not be completed");
  EXPECT_FALSE(controller_->working());
  EXPECT_TRUE(log_->anyLineContains("The supplied URL did not contain a valid code: "));
  // The exchange would have been asked for before the sheet.
  EXPECT_TRUE(delegate.findChildren<VPServiceRequest*>().empty());
  EXPECT_TRUE(requestsTo("/api/desktop/v2/token").empty());
  EXPECT_EQ(storedItemsWithService(VPTokenStoreEphemeralCodeService).size(), 1u);
  click(sheet, "OK");
  EXPECT_TRUE(controller_->isVisible());
}

TEST_F(Registration, MendNoSuccessWhenTheTokenCannotBeStored) {
  const std::string redirect = followSignIn(signInWithGoogle(), dev_->caFile());
  dev_->setScenario({{"user_info", {{"delay_ms", 400}}}});
  AppDelegate delegate;
  int terminated = 0;
  QObject::connect(&delegate, &AppDelegate::terminateRequested, [&] { ++terminated; });
  delegate.setWindowController(controller_);
  delegate.completeSignIn(QString::fromStdString(redirect));
  // The exchange needs the ephemeral code from the keyring, so the daemon may only be stopped once
  // the token request has been seen. The 400 ms delay of the user information leaves time to do
  // that before the token is to be stored.
  ASSERT_TRUE(waitFor([&] { return !requestsTo("/api/desktop/v2/token").empty(); }));
  QMessageBox* sheet = nullptr;
  {
    StoppedKeyring stopped;
    ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
  }
  EXPECT_EQ(sheet->text(), "The registration could not be saved");
  EXPECT_EQ(sheet->icon(), QMessageBox::Critical);
  EXPECT_TRUE(log_->anyLineContains("Failed to add or update the Nubis Print registration token"));
  // The same button ends the application after a success. After this failure it must not: the
  // window stays, so the user can try again.
  click(sheet, "OK");
  QCoreApplication::processEvents();
  EXPECT_EQ(terminated, 0);
  EXPECT_TRUE(controller_->isVisible());
  // Asked after the daemon has been resumed, since a stopped one could not answer the query.
  EXPECT_TRUE(storedItemsWithService(VPTokenStoreTokenService).empty());
}

// --- As a desktop application ---

TEST_F(Registration, BrowserThatCannotStartKeepsTheWindowAndOffersTheLink) {
  // The lambda limits the failure switch to the sign-in. The opener logs the address before it
  // fails, so the link is still returned for comparison.
  const std::string loginURL = [this] {
    test_support::ScopedEnv failing("FAKE_XDG_OPEN_FAIL", "1");
    return signInWithGoogle();
  }();
  QMessageBox* sheet = nullptr;
  ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
  EXPECT_EQ(sheet->text(), "The browser could not be started.");
  EXPECT_TRUE(controller_->isVisible());
  // A browser that did not start is not a failed sign-in. The flow keeps waiting and the stored
  // code remains, so a redirect from any other browser can still complete it.
  EXPECT_TRUE(controller_->signInPending());
  EXPECT_TRUE(log_->anyLineContains("The browser could not be started"));
  // The sign-in can be finished in any browser: the link is offered to copy.
  EXPECT_TRUE(controller_->signInLinkBox()->isVisibleTo(controller_));
  EXPECT_TRUE(controller_->signInLinkField()->isReadOnly());
  EXPECT_EQ(controller_->signInLinkField()->text().toStdString(), loginURL);
  click(sheet, "OK");
  controller_->copyLinkButton()->click();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), loginURL);
  EXPECT_EQ(storedItemsWithService(VPTokenStoreEphemeralCodeService).size(), 1u);
}

TEST_F(Registration, SecondRedirectDuringTheExchangeIsIgnored) {
  const std::string redirect = followSignIn(signInWithGoogle(), dev_->caFile());
  dev_->setScenario({{"token", {{"delay_ms", 400}}}});
  AppDelegate delegate;
  delegate.setWindowController(controller_);
  delegate.completeSignIn(QString::fromStdString(redirect));
  // Makes sure that the first exchange is under way. The answer is held back for 400 ms, so the
  // second redirect falls into that gap.
  ASSERT_TRUE(waitFor([&] { return !requestsTo("/api/desktop/v2/token").empty(); }));
  delegate.completeSignIn(QString::fromStdString(redirect));
  QMessageBox* sheet = nullptr;
  ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
  EXPECT_EQ(sheet->text(), "The registration process completed successfully");
  // The second redirect was turned away at once; a second exchange would still be a child.
  EXPECT_TRUE(delegate.findChildren<VPServiceRequest*>().empty());
  EXPECT_EQ(visibleBoxes(controller_), 1);
  EXPECT_EQ(requestsTo("/api/desktop/v2/token").size(), 1u);
  EXPECT_TRUE(log_->anyLineContains("is being completed; it is ignored"));
  EXPECT_EQ(storedItemsWithService(VPTokenStoreTokenService).size(), 1u);
}

TEST_F(Registration, ComingBackActivatesTheOpenAlertNotTheWindowUnderIt) {
  loadWindow();
  controller_->showErrorSheet(QStringLiteral("An alert"));
  QMessageBox* sheet = nullptr;
  ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
  QWidget elsewhere;
  elsewhere.show();
  elsewhere.activateWindow();
  // The other window must really be active first. If the sheet had kept the activation, the check
  // at the end would pass without anything having been done.
  ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == &elsewhere; }));
  AppDelegate delegate;
  delegate.setWindowController(controller_);
  delegate.applicationDidBecomeActive();
  // On a failure the object name of the active window is printed, which tells whether the window
  // under the sheet or nothing at all got the activation.
  EXPECT_TRUE(waitFor([&] { return QApplication::activeWindow() == sheet; }, 3000))
      << (QApplication::activeWindow() ? QApplication::activeWindow()->objectName().toStdString()
                                       : "none");
}

TEST_F(Registration, CancelAndCloseDuringTheExchangeWaitForTheToken) {
  const std::string redirect = followSignIn(signInWithGoogle(), dev_->caFile());
  // Holds the flow between receiving the token and storing it. A quit at this moment would lose
  // the token, so this is where cancel and close are tried.
  dev_->setScenario({{"user_info", {{"delay_ms", 500}}}});
  AppDelegate delegate;
  int terminated = 0;
  QObject::connect(&delegate, &AppDelegate::terminateRequested, [&] { ++terminated; });
  delegate.setWindowController(controller_);
  delegate.completeSignIn(QString::fromStdString(redirect));
  ASSERT_TRUE(waitFor([&] { return !requestsTo("/api/desktop/v2/token").empty(); }));
  // Both ways out are used, the button and the window's own close. Together they must lead to one
  // termination, and not before the token is stored.
  controller_->cancelButton()->click();
  controller_->close();
  QCoreApplication::processEvents();
  EXPECT_EQ(terminated, 0);
  EXPECT_TRUE(controller_->isVisible());
  // No sheet is clicked in this test: the quit that was put off happens by itself once the
  // registration is saved.
  ASSERT_TRUE(waitFor([&] { return terminated == 1; }));
  const auto tokens = storedItemsWithService(VPTokenStoreTokenService);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].attributes.at("account"), "user@example.test");
  EXPECT_TRUE(storedItemsWithService(VPTokenStoreEphemeralCodeService).empty());
}

// Runs the named test again in a child process with a keyring of its own, where it takes the
// child's half.
void runInLockedKeyringChild(const std::string& test) {
  // Locking the collection leaves a few bytes of glib's own behind at the child's exit, with no
  // frame of ours; the child's leak check would turn that into a failed status.
  const char* asanOptions = std::getenv("ASAN_OPTIONS");
  // Appended to the options already set, because a later entry overrides an earlier one. With none
  // set the string merely begins with the separator.
  const std::string childAsanOptions =
      std::string(asanOptions ? asanOptions : "") + ":detect_leaks=0";
  test_support::ChildOptions options;
  options.argv = {std::string(TEST_SUPPORT_DIR) + "/with-secret-service",
                  store_testing::currentExecutable().string(), "--gtest_filter=" + test};
  // The first variable makes the test take the child's half; without it each child would start
  // another. The unlock limit of 5000 ms is below waitFor's 15 s, so the message about a keyring
  // that stayed locked comes while the test is still waiting.
  options.env = {{"CLOUDREG_LOCKED_KEYRING_CHILD", "1"},
                 {"ASAN_OPTIONS", childAsanOptions},
                 {"CLOUDREG_SECRET_UNLOCK_TIMEOUT_MS", "5000"}};
  options.ownProcessGroup = true;
  // Puts an upper limit on a child that hangs, so that it shows up as a failure here and does not
  // block the whole run.
  options.timeout = std::chrono::seconds(60);
  const test_support::ChildResult result = test_support::runChild(options);
  EXPECT_FALSE(result.timedOut);
  EXPECT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exitStatus, 0) << result.err;
}

// A locked collection cannot be unlocked again without a prompt, so this runs in a child process
// with a keyring of its own.
TEST(LockedKeyring, RedirectAsksToUnlockTheKeyring) {
  if (std::getenv("CLOUDREG_LOCKED_KEYRING_CHILD") != nullptr) {
    // The code has to be stored before the lock is put on, since a locked collection would not
    // take it.
    ASSERT_TRUE(VPTokenStore::setEphemeralCodeForServer("eph-locked", "print.example.test"));
    ASSERT_TRUE(store_testing::lockDefaultCollection());
    LogCapture log;
    VPRegistrationController controller;
    controller.show();
    AppDelegate delegate;
    delegate.setWindowController(&controller);
    delegate.completeSignIn(
        QStringLiteral("printdriverregistration://desktop_registration?code=abc"));
    QMessageBox* sheet = nullptr;
    ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(&controller)) != nullptr; }));
    EXPECT_EQ(sheet->text(), "The keyring is locked");
    EXPECT_NE(sheet->informativeText().indexOf("Unlock"), -1);
    EXPECT_EQ(buttonTexts(sheet), QStringList({"Cancel", "Unlock"}));
    // A locked keyring is not the same as having no sign-in waiting. The alert for a redirect that
    // nobody waits for must not appear here, as the code may well be there.
    EXPECT_EQ(delegate.notCompletedAlert(), nullptr);
    EXPECT_FALSE(controller.working());
    // Unlock asks the Secret Service, whose prompt cannot appear on this bus: the collection
    // stays locked, and the sign-in is tried again and asks again.
    click(sheet, "Unlock");
    ASSERT_TRUE(waitFor([&] { return log.anyLineContains("The keyring stayed locked"); }));
    EXPECT_TRUE(log.anyLineContains("Asking the keyring to unlock"));
    ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(&controller)) != nullptr; }));
    EXPECT_EQ(sheet->text(), "The keyring is locked");
    // Ends the child's half. Without the return the child would go on to start a child of its own.
    return;
  }
  // The name has to match this test exactly. A filter that matches nothing runs no test and still
  // exits with status 0, which would look like a success.
  runInLockedKeyringChild("LockedKeyring.RedirectAsksToUnlockTheKeyring");
}

TEST(LockedKeyring, StartingASignInAsksToUnlockThenStartsAgain) {
  if (std::getenv("CLOUDREG_LOCKED_KEYRING_CHILD") != nullptr) {
    // This test does not use the fixture, so the child starts a server of its own and sets the
    // certificate file for it.
    std::unique_ptr<DevServerProcess> dev = DevServerProcess::start();
    test_support::ScopedEnv trusted("CURL_CA_BUNDLE", dev->caFile());
    // Fetches the server's record anew at each call, so the same lambda gives the number before
    // and after the retry.
    auto logins = [&] {
      const auto requests = dev->requests();
      return std::count_if(requests.begin(), requests.end(),
                           [](const json& r) { return r["path"] == "/api/desktop/v2/login"; });
    };
    ASSERT_TRUE(store_testing::lockDefaultCollection());
    LogCapture log;
    VPRegistrationController controller;
    controller.setRegistrationServer(QString::fromStdString(dev->server()));
    controller.awakeFromNib();
    controller.show();
    ASSERT_TRUE(waitFor([&] { return !controller.working(); }));
    // findData searches Qt::UserRole unless told otherwise, the role in which the menu keeps the
    // addresses.
    controller.serverPopUp()->setCurrentIndex(
        controller.serverPopUp()->findData(QString::fromStdString(dev->server())));
    controller.googleButton()->click();
    QMessageBox* sheet = nullptr;
    ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(&controller)) != nullptr; }));
    EXPECT_EQ(sheet->text(), "The keyring is locked");
    EXPECT_NE(sheet->informativeText().indexOf("Unlock"), -1);
    EXPECT_EQ(buttonTexts(sheet), QStringList({"Cancel", "Unlock"}));
    // The login request has already been made when the lock is noticed, because the first thing to
    // store is the code it returns.
    EXPECT_EQ(logins(), 1);
    // The prompt cannot appear on this bus: the collection stays locked, and the new sign-in's
    // code cannot be stored either.
    click(sheet, "Unlock");
    ASSERT_TRUE(waitFor([&] { return log.anyLineContains("The keyring stayed locked"); }));
    ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(&controller)) != nullptr; }));
    EXPECT_EQ(sheet->text(), "The keyring is locked");
    // The second request shows that the retry is a new sign-in with a new code, not another try at
    // storing the old one.
    EXPECT_EQ(logins(), 2);
    EXPECT_EQ(controller.signInFlow()->phase(), VPSignInFlow::Phase::Failed);
    EXPECT_FALSE(log.anyLineContains("eph-"));
    return;
  }
  runInLockedKeyringChild("LockedKeyring.StartingASignInAsksToUnlockThenStartsAgain");
}

// Without any Secret Service the window and the redirect say so, instead of "not registered" and
// "unlock it". A child process, whose session bus address leads nowhere.
TEST(NoKeyring, TheWindowAndTheRedirectSayThereIsNone) {
  // The child's half. Its bus address was replaced before the process started, so the libraries in
  // it have not seen a working bus.
  if (std::getenv("CLOUDREG_NO_KEYRING_CHILD") != nullptr) {
    VPRegistrationController controller;
    controller.show();
    int shown = 0;
    QObject::connect(&controller, &VPRegistrationController::registrationShown, [&] { ++shown; });
    controller.refreshRegistration();
    ASSERT_TRUE(waitFor([&] { return shown == 1; }));
    EXPECT_NE(controller.statusLabel()->text().indexOf("No keyring (Secret Service)"), -1);
    AppDelegate delegate;
    delegate.setWindowController(&controller);
    delegate.completeSignIn(QStringLiteral("vaporprint://desktop_registration?code=abc"));
    QMessageBox* sheet = nullptr;
    ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(&controller)) != nullptr; }));
    EXPECT_EQ(sheet->text(), "No keyring is available");
    // Searching for "nlock" catches both "Unlock" and "unlock". Unlocking is no help when there is
    // no keyring, so the text must not suggest it.
    EXPECT_EQ(sheet->informativeText().indexOf("nlock"), -1);
    EXPECT_EQ(buttonTexts(sheet), QStringList({"Cancel", "Try again"}));
    return;
  }
  store_testing::TempDir nowhere;
  test_support::ChildOptions options;
  options.argv = {store_testing::currentExecutable().string(),
                  "--gtest_filter=NoKeyring.TheWindowAndTheRedirectSayThereIsNone"};
  // The address is well formed, but its socket lies in a new temporary directory and does not
  // exist. Connecting fails at once, unlike with a stopped daemon, which has to time out.
  options.env = {{"CLOUDREG_NO_KEYRING_CHILD", "1"},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (nowhere.path() / "no-bus").string()}};
  options.timeout = std::chrono::seconds(60);
  const test_support::ChildResult result = test_support::runChild(options);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
}

TEST_F(Registration, HandingTheURLOverNeedsNoDisplay) {
  store_testing::TempDir runtime;
  // A runtime directory of its own keeps this instance apart from one that uses the default place.
  // The second process finds it through XDG_RUNTIME_DIR.
  VPSingleInstance primary(QString::fromStdString(runtime.path().string()));
  ASSERT_EQ(primary.claimOrHandOver(QString()), VPSingleInstance::Role::Primary);
  QString url;
  QObject::connect(&primary, &VPSingleInstance::urlReceived, [&](const QString& u) { url = u; });
  QProcess second;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // With the xcb platform and no display a QApplication cannot be created and ends the process.
  // The exit status 0 therefore shows that the address is handed over before any window system is
  // needed.
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.path().string()));
  second.setProcessEnvironment(env);
  second.start(CLOUDREG_PATH, {"vaporprint://desktop_registration?code=z"});
  ASSERT_TRUE(waitFor([&] { return second.state() == QProcess::NotRunning; }));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
  EXPECT_TRUE(waitFor([&] { return !url.isEmpty(); }));
}

TEST_F(Registration, SheetOpensOnceTheWindowIsOnScreen) {
  controller_ = new VPRegistrationController;
  // Asking for the window's id creates the native window. Without it windowHandle() would be null
  // when the filter is installed.
  controller_->winId();  // the native window exists, not yet shown
  std::vector<std::string> order;
  // Both recorders write into the same list, so the list gives the order of events on two
  // different objects.
  struct Recorder : QObject {
    std::vector<std::string>* order;
    const char* name;
    QEvent::Type type;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == type)
        order->push_back(name);
      return false;
    }
  };
  Recorder exposed;
  exposed.order = &order;
  exposed.name = "window exposed";
  exposed.type = QEvent::Expose;
  controller_->windowHandle()->installEventFilter(&exposed);
  auto* box = new QMessageBox(QMessageBox::Warning, QString(), "early", QMessageBox::Ok);
  Recorder shown;
  shown.order = &order;
  shown.name = "sheet shown";
  shown.type = QEvent::Show;
  box->installEventFilter(&shown);
  controller_->showSheet(box);
  ASSERT_TRUE(waitFor([&] { return box->isVisible(); }));
  ASSERT_FALSE(order.empty());
  // A window-modal sheet belongs to its window, so showSheet has to hold it back until the window
  // has been exposed. The request comes before the window was ever shown, the earliest case there
  // is.
  EXPECT_EQ(order.front(), "window exposed");
  controller_->windowHandle()->removeEventFilter(&exposed);
  box->removeEventFilter(&shown);
}

TEST_F(Registration, KeyringCallsLeaveTheWindowResponsive) {
  const std::string redirect = followSignIn(signInWithGoogle(), dev_->caFile());
  dev_->setScenario({{"user_info", {{"delay_ms", 400}}}});
  AppDelegate delegate;
  delegate.setWindowController(controller_);
  delegate.completeSignIn(QString::fromStdString(redirect));
  // Past this point the ephemeral code has been read, and the storing of the token still lies
  // ahead behind the 400 ms delay. The daemon is stopped in between.
  ASSERT_TRUE(waitFor([&] { return !requestsTo("/api/desktop/v2/token").empty(); }));
  // Two keyring calls of up to the deadline (1500 ms here) each: the event loop must keep turning.
  QElapsedTimer sinceTick;
  sinceTick.start();
  qint64 longestStall = 0;
  QTimer ticker;
  // restart() returns the milliseconds since the last tick and starts over, so the longest gap
  // between ticks is kept. A loop that runs freely gives about 20 ms; one that is blocked gives
  // the length of the blockage.
  QObject::connect(&ticker, &QTimer::timeout,
                   [&] { longestStall = std::max(longestStall, sinceTick.restart()); });
  ticker.start(20);
  QMessageBox* sheet = nullptr;
  {
    StoppedKeyring stopped;
    ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
  }
  EXPECT_EQ(sheet->text(), "The registration could not be saved");
  // One keyring call made in this thread would by itself hold the loop for the full 1500 ms, so a
  // smaller gap shows that the calls wait elsewhere.
  EXPECT_LT(longestStall, 1500);
}

TEST(ServerText, TrimmedUrlsReducedOthersRefused) {
  // Plain text is trimmed and must then be just a host with an optional port. An https address is
  // reduced to host and port, losing its path and query, and an IPv6 host keeps its brackets. A
  // different scheme, user information, inner spaces, or a path without a scheme are refused and
  // not repaired.
  const std::pair<QString, std::optional<QString>> cases[] = {
      {"print.example.test", "print.example.test"},
      {"  print.example.test:8443 \t", "print.example.test:8443"},
      {"https://print.example.test:8443/", "print.example.test:8443"},
      {" https://print.example.test/signin?x=1 ", "print.example.test"},
      {"https://[::1]:8443/", "[::1]:8443"},
      {"http://print.example.test/", std::nullopt},
      {"https://user@print.example.test/", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"print example", std::nullopt},
      {"print.example.test/path", std::nullopt},
  };
  for (const auto& [text, server] : cases) {
    SCOPED_TRACE(text.toStdString());
    EXPECT_EQ(VPServerFromUserText(text), server);
  }
}

TEST_F(Registration, CustomServerIsCheckedBeforeAnythingIsContacted) {
  loadWindow();
  controller_->serverPopUp()->setCurrentIndex(controller_->serverPopUp()->count() - 1);
  // The row is selected in both cases, but spaces count as nothing typed, so there is no server to
  // sign in with.
  for (const char* blank : {"", "   "}) {
    controller_->customServerField()->setText(blank);
    EXPECT_FALSE(controller_->googleButton()->isEnabled());
    EXPECT_FALSE(controller_->microsoftButton()->isEnabled());
  }
  // Loading the window has already asked for the listing. That request is cleared away so that the
  // check for no requests is about the click alone.
  dev_->clearRequests();
  controller_->customServerField()->setText("not a server!");
  controller_->googleButton()->click();
  QMessageBox* sheet = nullptr;
  ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
  EXPECT_EQ(sheet->text(), "The server address is not valid");
  click(sheet, "OK");
  EXPECT_TRUE(dev_->requests().empty());
  // A pasted https URL is taken for its host and port.
  controller_->customServerField()->setText(
      QStringLiteral(" https://%1/ ").arg(QString::fromStdString(dev_->server())));
  controller_->googleButton()->click();
  ASSERT_TRUE(waitFor([] { return !opened().empty(); }));
  EXPECT_EQ(requestsTo("/api/desktop/v2/login").size(), 1u);
  // The code is filed under the reduced address, not under the text as typed. Otherwise the same
  // server would have several names in the keyring.
  EXPECT_EQ(storedItemsWithService(VPTokenStoreEphemeralCodeService)[0].attributes.at("generic"),
            dev_->server());
}

TEST_F(Registration, ContactErrorNamesTheServerTried) {
  loadWindow();
  controller_->serverPopUp()->setCurrentIndex(controller_->serverPopUp()->count() - 1);
  // A port on this machine where no service is expected, so the connection is refused quickly and
  // the test does not depend on a network.
  controller_->customServerField()->setText("127.0.0.1:1");
  controller_->microsoftButton()->click();
  QMessageBox* sheet = nullptr;
  ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
  EXPECT_EQ(sheet->text(), "An error occurred while attempting to contact the server");
  EXPECT_EQ(sheet->informativeText(),
            "No answer came from the server.\nThe server tried was 127.0.0.1:1.");
}

TEST_F(Registration, ControlsAreDisabledAndTheStatusSaysWhyWhileARequestRuns) {
  dev_->setScenario(
      {{"registration_servers", {{"delay_ms", 300}}}, {"login", {{"delay_ms", 300}}}});
  // Built by hand, because loadWindow returns only after the listing has ended and this test looks
  // at the window while it is still loading.
  controller_ = new VPRegistrationController;
  controller_->setRegistrationServer(QString::fromStdString(dev_->server()));
  controller_->showWindow();
  controller_->awakeFromNib();
  EXPECT_EQ(controller_->statusLabel()->text(), "Loading servers…");
  EXPECT_TRUE(controller_->progressIndicator()->isVisibleTo(controller_));
  ASSERT_TRUE(waitFor([&] { return !controller_->working(); }));
  EXPECT_EQ(controller_->statusLabel()->text(), "");
  chooseTestServer();
  controller_->googleButton()->click();
  controller_->googleButton()->click();  // a double click
  controller_->microsoftButton()->click();
  EXPECT_TRUE(controller_->working());
  // The late clicks make no request of their own.
  EXPECT_EQ(controller_->findChildren<VPServiceRequest*>().size(), 1u);
  for (QWidget* control : std::initializer_list<QWidget*>{
           controller_->googleButton(), controller_->microsoftButton(), controller_->serverPopUp(),
           controller_->customServerField()})
    EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
  ASSERT_TRUE(waitFor([] { return !opened().empty(); }));
  EXPECT_EQ(requestsTo("/api/desktop/v2/login").size(), 1u);
  EXPECT_EQ(opened().size(), 1u);
  // While the browser has the sign-in the window says so and offers the link.
  EXPECT_TRUE(controller_->isVisible());
  EXPECT_EQ(controller_->statusLabel()->text(), "Waiting for the sign-in in your browser…");
  EXPECT_EQ(controller_->signInLinkField()->text().toStdString(), opened().front());
  EXPECT_TRUE(controller_->signInLinkBox()->isVisibleTo(controller_));
}

TEST_F(Registration, LateListingKeepsTheChoiceAndAFailedOneIsRetried) {
  dev_->setScenario({{"registration_servers", {{"delay_ms", 400}}}});
  controller_ = new VPRegistrationController;
  controller_->setRegistrationServer(QString::fromStdString(dev_->server()));
  controller_->showWindow();
  controller_->awakeFromNib();
  // Chosen while the listing is still held back for 400 ms. The rebuild of the menu that follows
  // must keep both the row and the text.
  controller_->serverPopUp()->setCurrentIndex(controller_->serverPopUp()->count() - 1);
  controller_->customServerField()->setText("mine.example.test");
  ASSERT_TRUE(controller_->isCustom());
  ASSERT_TRUE(waitFor([&] { return !controller_->working(); }));
  // More than the four fixed rows means that servers have arrived, so the choice really went
  // through a rebuild.
  EXPECT_GT(controller_->serverPopUp()->count(), 4);
  EXPECT_TRUE(controller_->isCustom());
  EXPECT_EQ(controller_->server(), "mine.example.test");
  EXPECT_TRUE(controller_->googleButton()->isEnabled());

  dev_->setScenario({{"registration_servers", {{"body", "<html>down</html>"}}}});
  chooseTestServer();
  controller_->awakeFromNib();
  QMessageBox* sheet = nullptr;
  ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
  click(sheet, "OK");
  EXPECT_TRUE(controller_->retryButton()->isVisibleTo(controller_));
  // A failed listing also takes away the servers of the earlier one, so the menu offers no
  // outdated choice.
  EXPECT_EQ(controller_->serverPopUp()->count(), 4);
  dev_->setScenario(json::object());
  controller_->retryButton()->click();
  ASSERT_TRUE(waitFor([&] { return !controller_->working(); }));
  EXPECT_GT(controller_->serverPopUp()->count(), 4);
  EXPECT_FALSE(controller_->retryButton()->isVisibleTo(controller_));
}

TEST_F(Registration, RegisteredStateIsShownAndSignOutRemovesIt) {
  ASSERT_TRUE(VPTokenStore::setTokenForServerAndAccount({'t', 'o', 'k'}, "print.example.test",
                                                        std::string("ana@example.test")));
  controller_ = new VPRegistrationController;
  int shown = 0;
  // The keyring is read without blocking the window, so this signal is the sign that the display
  // is up to date. Counting it tells the first reading from the one after signing out.
  QObject::connect(controller_, &VPRegistrationController::registrationShown, [&] { ++shown; });
  controller_->show();
  controller_->refreshRegistration();
  ASSERT_TRUE(waitFor([&] { return shown == 1; }));
  EXPECT_TRUE(controller_->registeredBox()->isVisibleTo(controller_));
  EXPECT_EQ(controller_->registeredLabel()->text(),
            "Registered with print.example.test as ana@example.test");
  controller_->signOutButton()->click();
  // Signing out removes the token and then shows the registration anew. The second signal
  // therefore comes after the removal, and the keyring can be checked directly.
  ASSERT_TRUE(waitFor([&] { return shown == 2; }));
  EXPECT_FALSE(controller_->registeredBox()->isVisibleTo(controller_));
  EXPECT_TRUE(storedItemsWithService(VPTokenStoreTokenService).empty());
}

TEST_F(Registration, KeyboardReturnSignsInAndEscapeCancels) {
  loadWindow();
  int terminated = 0;
  QObject::connect(controller_, &VPRegistrationController::terminateRequested,
                   [&] { ++terminated; });
  controller_->serverPopUp()->setCurrentIndex(controller_->serverPopUp()->count() - 1);
  controller_->customServerField()->setText(QString::fromStdString(dev_->server()));
  // Return in the text field acts as the default button. The provider in the request proves which
  // one that was.
  QTest::keyClick(controller_->customServerField(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([] { return !opened().empty(); }));
  const auto login = requestsTo("/api/desktop/v2/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0]["query"]["provider"], "google");
  controller_->showWindow();
  QTest::keyClick(controller_, Qt::Key_Escape);
  // While only the browser is being waited for, Escape asks to quit at once. Quitting is put off
  // only once the exchange has begun.
  EXPECT_EQ(terminated, 1);

  // On the "could not be completed" alert Escape closes the alert, it does not quit.
  store_testing::removeItemsWithService(VPTokenStoreEphemeralCodeService);
  AppDelegate delegate;
  int quit = 0;
  QObject::connect(&delegate, &AppDelegate::terminateRequested, [&] { ++quit; });
  delegate.setWindowController(controller_);
  // The stored code was removed just above, so no sign-in is waiting and the delegate answers with
  // its alert.
  delegate.completeSignIn("vaporprint://desktop_registration?code=x");
  ASSERT_TRUE(waitFor([&] { return delegate.notCompletedAlert() != nullptr; }));
  QTest::keyClick(delegate.notCompletedAlert(), Qt::Key_Escape);
  EXPECT_TRUE(waitFor([&] { return delegate.notCompletedAlert() == nullptr; }));
  QCoreApplication::processEvents();
  // The alert's "Quit" button must not double as its escape button, or a key meant to dismiss the
  // message would end the application.
  EXPECT_EQ(quit, 0);
}

TEST_F(Registration, ScreenReadersSeeAFrameANamedBusyBarAndTheBusyState) {
  loadWindow();
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(controller_);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->role(), QAccessible::Window);
  EXPECT_EQ(window->text(QAccessible::Name), "Nubis Print Registration");
  EXPECT_FALSE(window->state().busy);
  // Set directly, so the state reported to assistive tools is tested without depending on how long
  // a request takes.
  controller_->setWorking(true);
  EXPECT_TRUE(window->state().busy);
  controller_->setWorking(false);
  QAccessibleInterface* bar =
      QAccessible::queryAccessibleInterface(controller_->progressIndicator());
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(bar->text(QAccessible::Name).isEmpty());
}

TEST(Translations, GermanIsFoundAndCoversTheWindowAndTheServiceErrors) {
  // False means that no translation was installed: the texts in the code are English already.
  EXPECT_FALSE(VPInstallTranslations(QLocale(QLocale::English), {TRANSLATIONS_DIR}));
  // The first directory does not exist, which shows that the search goes on to the next one.
  ASSERT_TRUE(VPInstallTranslations(QLocale(QLocale::German, QLocale::Germany),
                                    {"/nonexistent", TRANSLATIONS_DIR}));
  {
    // Created after the translator is in place, because its texts are fetched while it is being
    // built.
    VPRegistrationController controller;
    EXPECT_EQ(controller.windowTitle(), "Nubis Print Registrierung");
    EXPECT_EQ(controller.googleButton()->text(), "Mit &Google anmelden");
    EXPECT_EQ(controller.selectMenuItem()->text(), "Auswählen...");
  }
  EXPECT_EQ(QCoreApplication::translate("VPAPI", "An unexpected error occured"),
            "Ein unerwarteter Fehler ist aufgetreten");
  // Back to English for the tests after this one.
  for (QTranslator* translator : qApp->findChildren<QTranslator*>()) {
    QCoreApplication::removeTranslator(translator);
    delete translator;
  }
  EXPECT_EQ(QCoreApplication::translate("VPAPI", "An unexpected error occured"),
            "An unexpected error occured");
}

// --- While the browser has the sign-in ---

TEST_F(Registration, BrowserEndingDuringTheCompletionChangesNothing) {
  // A browser in the foreground: its opener ends only when the test says so.
  loadWindow();
  std::function<void(bool)> browserEnds;
  QString openedURL;
  // Takes the place of xdg-open and keeps the callback, so the test decides when the browser ends.
  // Both variables are captured by reference and must outlive any sign-in started through the
  // window.
  controller_->setURLOpener([&](const QString& url, std::function<void(bool)> done) {
    openedURL = url;
    browserEnds = std::move(done);
  });
  chooseTestServer();
  controller_->googleButton()->click();
  // A std::function converts to true once something has been stored in it, so this waits until the
  // window has called the opener.
  ASSERT_TRUE(waitFor([&] { return static_cast<bool>(browserEnds); }));
  // The link and Copy are there while the browser is still starting.
  EXPECT_TRUE(controller_->signInLinkBox()->isVisibleTo(controller_));
  EXPECT_EQ(controller_->signInLinkField()->text(), openedURL);
  EXPECT_TRUE(controller_->cancelSignInButton()->isVisibleTo(controller_));

  const std::string redirect = followSignIn(openedURL.toStdString(), dev_->caFile());
  dev_->setScenario({{"token", {{"delay_ms", 300}}}});
  // Put on just before the completion, so hiding is counted from here on. A window that was hidden
  // and shown again would pass isVisible() but not the count.
  EventCounter hides(controller_, QEvent::Hide);
  AppDelegate delegate;
  delegate.setWindowController(controller_);
  delegate.completeSignIn(QString::fromStdString(redirect));
  ASSERT_TRUE(waitFor([&] { return !requestsTo("/api/desktop/v2/token").empty(); }));
  ASSERT_TRUE(controller_->completing());
  // The browser's end arrives in the middle of the exchange. It belongs to a wait that is already
  // over, so it must not bring back the link, enable the buttons or touch the status line.
  browserEnds(true);
  EXPECT_TRUE(controller_->isVisible());
  EXPECT_TRUE(controller_->working());
  EXPECT_EQ(controller_->statusLabel()->text(), "Completing the registration…");
  EXPECT_FALSE(controller_->signInLinkBox()->isVisibleTo(controller_));
  EXPECT_FALSE(controller_->googleButton()->isEnabled());

  QMessageBox* sheet = nullptr;
  ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
  EXPECT_EQ(sheet->text(), "The registration process completed successfully");
  EXPECT_EQ(hides.count(), 0);
  // The used link is gone and the sign-in cannot be started again under the alert.
  EXPECT_FALSE(controller_->signInLinkBox()->isVisibleTo(controller_));
  // The computer is registered now, so the choice stays locked even though nothing is running any
  // more.
  EXPECT_FALSE(controller_->googleButton()->isEnabled());
  EXPECT_FALSE(controller_->microsoftButton()->isEnabled());
}

TEST_F(Registration, WaitingWithoutABrowserCanBeCancelled) {
  // xdg-open succeeds, and no browser ever shows: the window is all the user has.
  const std::string loginURL = signInWithGoogle();
  ASSERT_TRUE(waitFor([&] { return controller_->signInPending(); }));
  // xdg-open has ended (its process object goes with it), and left the wait alone.
  ASSERT_TRUE(waitFor([] { return qApp->findChildren<QProcess*>().empty(); }));
  EXPECT_TRUE(controller_->isVisible());
  EXPECT_TRUE(controller_->working());
  EXPECT_TRUE(controller_->progressIndicator()->isVisibleTo(controller_));
  EXPECT_EQ(controller_->signInLinkField()->text().toStdString(), loginURL);
  EXPECT_TRUE(controller_->copyLinkButton()->isVisibleTo(controller_));
  ASSERT_TRUE(controller_->cancelSignInButton()->isVisibleTo(controller_));
  EXPECT_EQ(plain(controller_->cancelSignInButton()->text()), "Cancel sign-in");

  // The cancel works at once in the window, while the stored code is removed in the background;
  // that is why the last check waits and the others do not.
  controller_->cancelSignInButton()->click();
  EXPECT_FALSE(controller_->working());
  EXPECT_FALSE(controller_->signInLinkBox()->isVisibleTo(controller_));
  EXPECT_EQ(controller_->statusLabel()->text(), "The sign-in was cancelled.");
  EXPECT_TRUE(controller_->googleButton()->isEnabled());
  // The controls were disabled during the wait, which takes the focus away. It has to be put back
  // on the pressed button for someone who works with the keyboard.
  EXPECT_EQ(controller_->focusWidget(), controller_->googleButton());
  EXPECT_TRUE(
      waitFor([] { return storedItemsWithService(VPTokenStoreEphemeralCodeService).empty(); }));
}

TEST_F(Registration, FocusGoesBackToThePressedButtonAndReturnTriesAgain) {
  dev_->setScenario({{"login", {{"status", 500}, {"json", {{"message", "busy"}}}}}});
  loadWindow();
  int terminated = 0;
  QObject::connect(controller_, &VPRegistrationController::terminateRequested,
                   [&] { ++terminated; });
  EXPECT_TRUE(controller_->googleButton()->isDefault());
  chooseTestServer();
  controller_->microsoftButton()->setFocus();
  // Uses the key and not click(), so the button is pressed as a keyboard user would do it and
  // holds the focus at that moment.
  QTest::keyClick(controller_->microsoftButton(), Qt::Key_Space);
  QMessageBox* sheet = nullptr;
  ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
  click(sheet, "OK");
  ASSERT_TRUE(waitFor([&] { return visibleBox(controller_) == nullptr; }));
  EXPECT_EQ(controller_->focusWidget(), controller_->microsoftButton());
  // The default moves to the button last used. Return after an error then repeats the same
  // provider instead of switching to the other.
  EXPECT_TRUE(controller_->microsoftButton()->isDefault());
  // Return to try again signs in again, once; it does not end the application.
  QTest::keyClick(controller_->focusWidget(), Qt::Key_Return);
  // The count covers the first try and the one made with Return. The server fails both, so a
  // second sheet follows.
  ASSERT_TRUE(waitFor([&] { return requestsTo("/api/desktop/v2/login").size() == 2; }));
  EXPECT_EQ(requestsTo("/api/desktop/v2/login")[1]["query"]["provider"], "microsoft");
  ASSERT_TRUE(waitFor([&] { return visibleBox(controller_) != nullptr; }));
  EXPECT_EQ(terminated, 0);
}

TEST_F(Registration, ReturnInTheCustomFieldIsHandledOnce) {
  loadWindow();
  controller_->serverPopUp()->setCurrentIndex(controller_->serverPopUp()->count() - 1);
  controller_->customServerField()->setText("not a host!");
  QTest::keyClick(controller_->customServerField(), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return visibleBox(controller_) != nullptr; }));
  // Gives a second sheet the chance to appear. Return can reach both the field and the window's
  // default button, and only one of them may act on it.
  QCoreApplication::processEvents();
  EXPECT_EQ(visibleBoxes(controller_), 1);
  EXPECT_EQ(visibleBox(controller_)->text(), "The server address is not valid");
  click(visibleBox(controller_), "OK");
  ASSERT_TRUE(waitFor([&] { return visibleBox(controller_) == nullptr; }));

  controller_->customServerField()->setText(QString::fromStdString(dev_->server()));
  QTest::keyClick(controller_->customServerField(), Qt::Key_Return);
  // Looked at right after the key, while the request is still a child of the window.
  EXPECT_EQ(controller_->findChildren<VPServiceRequest*>().size(), 1u);
  ASSERT_TRUE(waitFor([] { return !opened().empty(); }));
  EXPECT_EQ(requestsTo("/api/desktop/v2/login").size(), 1u);
}

TEST_F(Registration, ServiceErrorsNameTheStatusAndTheServicesMessage) {
  struct Case {
    const char* name;
    json scenario;
    QString headline;
    QStringList details;
    std::string logged;
  };
  const Case cases[] = {
      {"maintenance",
       {{"login",
         {{"status", 503}, {"body", "<html>maintenance</html>"}, {"content_type", "text/html"}}}},
       "The server is unavailable at the moment",
       {"The server answered with HTTP status 503.", "Please try again later."},
       "HTTPStatus=503"},
      {"the service's own message",
       {{"login", {{"status", 500}, {"json", {{"error", {{"message", "Database is down"}}}}}}}},
       "An unexpected error occured.",
       {"The server answered with HTTP status 500.", "The server said: Database is down"},
       "HTTPStatus=500 ServiceMessage=\"Database is down\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dev_->setScenario(c.scenario);
    loadWindow();
    chooseTestServer();
    controller_->googleButton()->click();
    QMessageBox* sheet = nullptr;
    ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
    EXPECT_EQ(sheet->text(), c.headline);
    // The message consists of the details, then the server that was tried, each on a line of its
    // own. In the first case that makes three lines: the status, the advice to try later, and the
    // server. A body that is not JSON contributes nothing to the text.
    EXPECT_EQ(sheet->informativeText(),
              (c.details + QStringList{QStringLiteral("The server tried was %1.")
                                           .arg(QString::fromStdString(dev_->server()))})
                  .join(u'\n'));
    // The capture runs on through both cases, but each looks for a different status, so a line of
    // the first cannot satisfy the second.
    EXPECT_TRUE(log_->anyLineContains(c.logged));
    delete controller_;
    controller_ = nullptr;
  }

  // A refused exchange says why, and the log tells the status but never the codes.
  dev_->setScenario(json::object());
  const std::string redirect = followSignIn(signInWithGoogle(), dev_->caFile());
  dev_->setScenario(
      {{"token", {{"status", 400}, {"json", {{"message", "The code has expired"}}}}}});
  AppDelegate delegate;
  delegate.setWindowController(controller_);
  delegate.completeSignIn(QString::fromStdString(redirect));
  QMessageBox* sheet = nullptr;
  ASSERT_TRUE(waitFor([&] { return (sheet = visibleBox(controller_)) != nullptr; }));
  EXPECT_EQ(sheet->text(), "An unexpected error occured");
  EXPECT_NE(sheet->informativeText().indexOf("HTTP status 400"), -1);
  EXPECT_NE(sheet->informativeText().indexOf("The server said: The code has expired"), -1);
  EXPECT_TRUE(log_->anyLineContains("HTTPStatus=400"));
  // "code=" has 5 characters, so the text searched for is the bare code.
  EXPECT_FALSE(log_->anyLineContains(redirect.substr(redirect.find("code=") + 5)));
}

// Screen readers: only where accessibility is on (cloudreg_app_accessibility runs these on a
// display with the AT-SPI bus; the offscreen platform has no accessibility at all).
bool accessibilityBus() {
  // The variable is set for the run that has an accessibility bus. It also decides in main() which
  // display platform is used.
  return std::getenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON") != nullptr;
}

TEST_F(Registration, StatusLineIsAStatusBarAnnouncedOnceAndBusyIsAState) {
  if (!accessibilityBus())
    GTEST_SKIP() << "needs the accessibility bus";
  struct Seen {
    QAccessible::Event type;
    QObject* object;
    bool busyChanged;
  };
  // Static because the update handler is a plain function pointer, and a lambda that captures
  // cannot become one. It is emptied at the start, as it keeps its contents when the test is
  // repeated in the same process.
  static std::vector<Seen> seen;
  seen.clear();
  const bool wasActive = QAccessible::isActive();
  const QAccessible::UpdateHandler previous =
      QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
        // changedStates() tells which states changed, not their new values. Turning busy on and
        // turning it off are therefore counted alike.
        const bool busy = event->type() == QAccessible::StateChanged &&
                          static_cast<QAccessibleStateChangeEvent*>(event)->changedStates().busy;
        seen.push_back({event->type(), event->object(), busy});
      });
  QAccessible::setActive(true);
  // Counts one type of event on one object. With the last argument set, changes of other states on
  // the same object are left out.
  auto count = [](QObject* object, QAccessible::Event type, bool busy = false) {
    return std::count_if(seen.begin(), seen.end(), [&](const Seen& s) {
      return s.object == object && s.type == type && (!busy || s.busyChanged);
    });
  };

  loadWindow();
  QLabel* status = controller_->statusLabel();
  QAccessibleInterface* line = QAccessible::queryAccessibleInterface(status);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->role(), QAccessible::StatusBar);
  // Loading the listing: busy on, busy off, and one name change per status text.
  EXPECT_EQ(count(controller_, QAccessible::StateChanged, true), 2);
  EXPECT_EQ(count(status, QAccessible::NameChanged), 2);  // "Loading servers…", then ""
  seen.clear();
  controller_->setStatusText("One");
  EXPECT_EQ(count(status, QAccessible::NameChanged), 1);
  EXPECT_EQ(line->text(QAccessible::Name), "One");
  controller_->setStatusText("One");
  // Setting the same text again must stay silent, or a screen reader would read the line out
  // twice.
  EXPECT_EQ(count(status, QAccessible::NameChanged), 1);

  // The handler and the active flag apply to the whole process, so both are put back as they were
  // for the tests that follow.
  QAccessible::installUpdateHandler(previous);
  QAccessible::setActive(wasActive);
}

TEST_F(Registration, ScreenReadersHearTheStatusLineOverAtSpi) {
  if (!accessibilityBus())
    GTEST_SKIP() << "needs the accessibility bus";
  loadWindow();
  QProcess reader;
  QString heard;
  // The reader's output can arrive in pieces, so it is gathered in one string and searched as a
  // whole.
  QObject::connect(&reader, &QProcess::readyReadStandardOutput,
                   [&] { heard += QString::fromUtf8(reader.readAllStandardOutput()); });
  reader.start(QStringLiteral(ATSPI_READER), {QString::number(QCoreApplication::applicationPid())});
  ASSERT_TRUE(waitFor([&] { return heard.contains("ready\n"); }, 30000))
      << heard.toStdString() << reader.readAllStandardError().toStdString();
  EXPECT_TRUE(heard.contains("status bar ''")) << heard.toStdString();

  // One change at a time, each heard before the next. Qt's bridge sends no busy event of its
  // own; the reader finds the window's busy state when it asks.
  controller_->setWorking(true);
  controller_->setStatusText("First status");
  EXPECT_TRUE(waitFor([&] { return heard.contains("'First status'"); })) << heard.toStdString();
  controller_->setWorking(false);
  controller_->setStatusText("Second status");
  EXPECT_TRUE(waitFor([&] { return heard.contains("'Second status'"); })) << heard.toStdString();
  // The end of its input tells the reader to finish, which the next line waits for.
  reader.closeWriteChannel();
  EXPECT_TRUE(waitFor([&] { return reader.state() == QProcess::NotRunning; }));
  std::cout << heard.toStdString();
  EXPECT_EQ(heard.count("accessible-name status bar 'First status' busy=1\n"), 1);
  EXPECT_EQ(heard.count("accessible-name status bar 'Second status' busy=0\n"), 1);
  // Two announcements for two changes. The total would show a repeated or additional one that the
  // separate counts miss.
  EXPECT_EQ(heard.count("accessible-name status bar"), 2);
}

// The window at its smallest, in English and German (cloudreg_app_scaled runs this at scale 2):
// wrapped text makes it taller, it never squashes the controls.
TEST(WindowSize, WrappedTextNeverSquashesTheControls) {
  for (const QLocale& locale : {QLocale(QLocale::English), QLocale(QLocale::German)}) {
    SCOPED_TRACE(locale.name().toStdString());
    // Nothing is installed for English, so the first round measures the texts as written in the
    // code.
    VPInstallTranslations(locale, {TRANSLATIONS_DIR});
    {
      VPRegistrationController controller;
      controller.show();
      controller.registeredBox()->setVisible(true);
      controller.registeredLabel()->setText(
          QCoreApplication::translate("VPRegistrationController", "Registered with %1 as %2")
              .arg("registration.nubisprint.example", "someone.with.a.long.name@example.test"));
      controller.setStatusText(QCoreApplication::translate(
          "VPRegistrationController",
          "Completing the registration… The application ends once it is saved."));
      // Asks for a height of 1 at the smallest width. The window's minimum height has to win, and
      // it must have grown with the wrapped text by then.
      controller.resize(controller.minimumWidth(), 1);
      ASSERT_TRUE(waitFor([&] { return controller.height() >= controller.minimumHeight(); }));
      QCoreApplication::processEvents();
      for (QWidget* control : std::initializer_list<QWidget*>{
               controller.serverPopUp(), controller.customServerField(), controller.googleButton(),
               controller.cancelButton(), controller.registeredLabel()})
        EXPECT_GE(control->height(), control->minimumSizeHint().height())
            << control->metaObject()->className();
      // The label wraps, so its needed height depends on its width: the narrower it is, the more
      // lines it takes. The general size hint checked above does not cover that.
      EXPECT_GE(
          controller.registeredLabel()->height(),
          controller.registeredLabel()->heightForWidth(controller.registeredLabel()->width()));
    }
    // Comes after the window is gone, and leaves the next language, and the tests that follow,
    // without the translator of this one.
    for (QTranslator* translator : qApp->findChildren<QTranslator*>()) {
      QCoreApplication::removeTranslator(translator);
      delete translator;
    }
  }
}

// --- One instance per user ---

TEST_F(Registration, OnlyTheLockHolderListensAndRemovesAStaleSocket) {
  store_testing::TempDir runtime;
  const fs::path socketPath = runtime.path() / "cloudreg.socket";
  // An ordinary file in the socket's place stands for what an earlier run left behind. Binding to
  // a path that exists fails, so the lock holder has to clear it first.
  std::ofstream(socketPath) << "left behind";
  {
    VPSingleInstance primary(QString::fromStdString(runtime.path().string()));
    ASSERT_EQ(primary.claimOrHandOver(QString()), VPSingleInstance::Role::Primary);
    EXPECT_TRUE(fs::is_socket(socketPath));
    // Picks out the bits for group and others and expects none of them, so that other users cannot
    // even open the socket.
    EXPECT_EQ(fs::status(socketPath).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    int activations = 0;
    QString url;
    QObject::connect(&primary, &VPSingleInstance::activationRequested, [&] { ++activations; });
    QObject::connect(&primary, &VPSingleInstance::urlReceived, [&](const QString& u) { url = u; });

    // Two messages are covered: a start without arguments asks the running instance to come
    // forward, and one with an address hands it over.
    for (const QStringList& args :
         {QStringList{}, QStringList{"vaporprint://desktop_registration?code=z"}}) {
      QProcess second;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert("QT_QPA_PLATFORM", "offscreen");
      env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.path().string()));
      second.setProcessEnvironment(env);
      second.start(CLOUDREG_PATH, args);
      ASSERT_TRUE(waitFor([&] { return second.state() == QProcess::NotRunning; }));
      EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
      EXPECT_TRUE(fs::is_socket(socketPath));  // the second process leaves it alone
    }
    // Exactly one activation, so passing an address does not count as one too.
    EXPECT_TRUE(waitFor([&] { return activations == 1 && !url.isEmpty(); }));
    EXPECT_EQ(url, "vaporprint://desktop_registration?code=z");
  }
  // The primary removes its socket when it is destroyed, which is why it lives in the inner block.
  EXPECT_FALSE(fs::exists(socketPath));
}

TEST_F(Registration, AnotherUsersConnectionIsRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to connect as another user";
  store_testing::TempDir runtime;
  ::chmod(runtime.path().c_str(), 0711);
  VPSingleInstance primary(QString::fromStdString(runtime.path().string()));
  ASSERT_EQ(primary.claimOrHandOver(QString()), VPSingleInstance::Role::Primary);
  const fs::path socketPath = runtime.path() / "cloudreg.socket";
  // Open the socket file to everyone, so only the peer check stands in the way.
  ::chmod(socketPath.c_str(), 0777);
  int received = 0;
  QObject::connect(&primary, &VPSingleInstance::urlReceived, [&] { ++received; });

  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user id has been given up, the process has no right to change
    // its groups any more. The child leaves through _exit, so it runs none of the parent's cleanup
    // and does not carry on with the tests.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      ::_exit(11);
    // The message is well formed and ends in a newline. If it is refused, the reason lies with the
    // sender and not with the text. The array's closing null byte is not sent.
    const char line[] = "URL vaporprint://desktop_registration?code=z\n";
    (void)!::write(fd, line, sizeof line - 1);
    char answer[8] = {};
    // A closed connection gives 0 and a reset one -1, and both count as a refusal. Any byte
    // received means that the primary has answered, which is reported as 12.
    const ssize_t n = ::read(fd, answer, sizeof answer);
    ::_exit(n > 0 ? 12 : 0);
  }
  int status = -1;
  // Polls without blocking, because the primary runs in this thread and needs the event loop to
  // deal with the child's connection. A blocking waitpid would leave both sides waiting for each
  // other.
  ASSERT_TRUE(waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: could not connect as another user, 12: answered";
  QCoreApplication::processEvents();
  EXPECT_EQ(received, 0);
  EXPECT_TRUE(log_->anyLineContains("A connection from another user was refused"));
}

}  // namespace

// The platform has to be chosen before the QApplication is built, as it is read at that point. The
// application object must in turn exist before the tests run, since they create widgets. Qt takes
// its own options out of the arguments first, and googletest handles the rest.
int main(int argc, char** argv) {
  // The accessibility run brings its own display.
  if (!accessibilityBus())
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
