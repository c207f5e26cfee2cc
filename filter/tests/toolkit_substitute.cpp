// Stands in for the dialog extension's toolkit tool in tests. It appends its arguments to the file
// named by TOOLKIT_SUBSTITUTE_RECORD (arguments separated by NUL, each run ended by 0x1E) and
// copies its input (the second-last argument) to its output (the last one). Told through the
// environment, for one stage (its first argument) or "*":
//   TOOLKIT_SUBSTITUTE_FAIL=stage:status:text   write text to standard error and exit with status
//   TOOLKIT_SUBSTITUTE_SIGNAL=stage:signal      end by that signal
//   TOOLKIT_SUBSTITUTE_NOISE=bytes              first write that many bytes to standard error
//   TOOLKIT_SUBSTITUTE_HANG=stage:file          write its pid to file, then wait for ever,
//                                               deaf to SIGTERM
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// "stage:rest" for this stage gives rest.
bool forStage(const std::string& setting, const std::string& stage, std::string& rest) {
  const auto colon = setting.find(':');
  if (colon == std::string::npos) {
    return false;
  }
  const std::string target = setting.substr(0, colon);
  if (target != "*" && target != stage) {
    return false;
  }
  rest = setting.substr(colon + 1);
  return true;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string stage = argc > 1 ? argv[1] : "";
  if (const std::string record = env("TOOLKIT_SUBSTITUTE_RECORD"); !record.empty()) {
    if (std::FILE* file = std::fopen(record.c_str(), "ab")) {
      for (int i = 1; i < argc; ++i) {
        std::fputs(argv[i], file);
        std::fputc(i + 1 < argc ? '\0' : '\x1e', file);
      }
      std::fclose(file);
    }
  }
  if (const long noise = std::strtol(env("TOOLKIT_SUBSTITUTE_NOISE"), nullptr, 10); noise > 0) {
    writeAll(STDERR_FILENO, std::string(static_cast<std::size_t>(noise), 'x'));
  }
  std::string rest;
  if (forStage(env("TOOLKIT_SUBSTITUTE_HANG"), stage, rest)) {
    std::signal(SIGTERM, SIG_IGN);
    const std::string pid = std::to_string(::getpid());
    const std::string partial = rest + ".part";
    if (std::FILE* file = std::fopen(partial.c_str(), "wb")) {
      std::fputs(pid.c_str(), file);
      std::fclose(file);
      std::rename(partial.c_str(), rest.c_str());
    }
    for (;;) {
      ::pause();
    }
  }
  if (forStage(env("TOOLKIT_SUBSTITUTE_SIGNAL"), stage, rest)) {
    std::signal(std::atoi(rest.c_str()), SIG_DFL);
    std::raise(std::atoi(rest.c_str()));
    return 99;
  }
  if (forStage(env("TOOLKIT_SUBSTITUTE_FAIL"), stage, rest)) {
    const auto colon = rest.find(':');
    writeAll(STDERR_FILENO, colon == std::string::npos ? std::string() : rest.substr(colon + 1));
    return std::atoi(rest.substr(0, colon).c_str());
  }
  if (argc < 3) {
    writeAll(STDERR_FILENO, "usage: toolkit stage [options] input output");
    return 2;
  }
  std::FILE* in = std::fopen(argv[argc - 2], "rb");
  std::FILE* out = std::fopen(argv[argc - 1], "wb");
  if (in == nullptr || out == nullptr) {
    writeAll(STDERR_FILENO, "cannot open the input or the output");
    return 4;
  }
  char buffer[8192];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    std::fwrite(buffer, 1, n, out);
  }
  std::fclose(in);
  return std::fclose(out) == 0 ? 0 : 5;
}
