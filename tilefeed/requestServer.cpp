#include "tilefeed/requestServer.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/report.h"

namespace maptree {
namespace {

// Reads one request's bytes (up to and including the NUL of its empty
// field) into *bytes. 1: a request; 0: the input ended before one began;
// -1: the input ended inside one, a read failed or it is too long.
int readRequest(int in, std::string* bytes, std::string* pending) {
  bytes->clear();
  while (true) {
    // The request ends at the first "\0\0", or at a leading "\0" (no
    // fields at all, which parseRequest refuses).
    for (size_t i = 0; i < pending->size(); ++i) {
      if ((*pending)[i] == '\0' && (i == 0 || (*pending)[i - 1] == '\0')) {
        bytes->assign(*pending, 0, i + 1);
        pending->erase(0, i + 1);
        return 1;
      }
    }
    if (pending->size() > kMaxRequestBytes) {
      reportError("tilefeed --serve", "standard input", "request too long");
      return -1;
    }
    char buffer[65536];
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      reportSystemError("tilefeed --serve: cannot read requests", "standard input");
      return -1;
    }
    if (got == 0) {
      if (pending->empty()) {
        return 0;
      }
      reportError("tilefeed --serve", "standard input", "ends inside a request");
      return -1;
    }
    pending->append(buffer, static_cast<size_t>(got));
  }
}

bool writeAll(int out, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(out, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// In the child: the request's files as its standard streams, then the run.
// Never returns.
[[noreturn]] void runChild(const std::vector<std::string>& fields,
                           const std::function<int(int argc, char** argv)>& run) {
  const int input = ::open("/dev/null", O_RDONLY);
  const int output = ::open(fields[0].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int error = ::open(fields[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (input < 0 || output < 0 || error < 0) {
    // Still the server's standard error: the caller's log.
    reportSystemError("tilefeed --serve: cannot open", input < 0 ? "/dev/null" : output < 0 ? fields[0] : fields[1]);
    std::_Exit(1);
  }
  if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(error, STDERR_FILENO) < 0) {
    reportSystemError("tilefeed --serve: cannot redirect to", fields[1]);
    std::_Exit(1);
  }
  for (const int fd : {input, output, error}) {
    if (fd > STDERR_FILENO) {
      ::close(fd);
    }
  }
  std::vector<std::string> arguments{"tilefeed"};
  arguments.insert(arguments.end(), fields.begin() + 2, fields.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) {
    argv.push_back(&argument[0]);
  }
  argv.push_back(nullptr);
  const int status = run(static_cast<int>(arguments.size()), argv.data());
  std::fflush(nullptr);
  // No exit handlers or static destructors: they belong to the server.
  std::_Exit(status);
}

}  // namespace

bool parseRequest(const std::string& bytes, std::vector<std::string>* fields) {
  fields->clear();
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t end = bytes.find('\0', start);
    if (end == std::string::npos) {
      return false;
    }
    if (end == start) {
      // The empty field ends the request, and must be its last byte.
      return end + 1 == bytes.size() && fields->size() >= 2;
    }
    fields->push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return false;
}

int serveRequests(int in, int out, const std::function<int(int argc, char** argv)>& run) {
  std::string pending;
  std::string bytes;
  std::vector<std::string> fields;
  while (true) {
    const int got = readRequest(in, &bytes, &pending);
    if (got <= 0) {
      return got == 0 ? 0 : 1;
    }
    if (!parseRequest(bytes, &fields)) {
      reportError("tilefeed --serve", "standard input", "a request without its two files");
      return 1;
    }
    std::fflush(nullptr);  // nothing buffered for the child to write twice
    const pid_t child = ::fork();
    if (child < 0) {
      reportSystemError("tilefeed --serve: cannot fork", fields[1]);
      return 1;
    }
    if (child == 0) {
      runChild(fields, run);
    }
    int waited = 0;
    while (::waitpid(child, &waited, 0) < 0) {
      if (errno != EINTR) {
        reportSystemError("tilefeed --serve: cannot wait for its run", fields[1]);
        return 1;
      }
    }
    const int status = WIFEXITED(waited) ? WEXITSTATUS(waited) : 128 + WTERMSIG(waited);
    if (!writeAll(out, std::to_string(status) + "\n")) {
      reportSystemError("tilefeed --serve: cannot answer", "standard output");
      return 1;
    }
  }
}

}  // namespace maptree
