#include "tilepublish/formats/outputPlace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "base/report.h"

namespace maptree {
namespace {

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool syncPath(const std::string& path, bool isDirectory) {
  const int fd = ::open(path.c_str(), (isDirectory ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The entries of a directory, sorted; empty when it cannot be read.
std::vector<std::string> entries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  ::closedir(dir);
  return names;
}

// Visits the tree below path, children before their directory. Links are
// not followed (the tree holds only what the export made).
template <typename F>
bool visitTree(const std::string& path, const F& visit) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return false;
  }
  bool ok = true;
  const bool isDirectory = S_ISDIR(st.st_mode);
  if (isDirectory) {
    for (const std::string& name : entries(path)) {
      ok = visitTree(path + "/" + name, visit) && ok;
    }
  }
  return visit(path, isDirectory) && ok;
}

}  // namespace

OutputPlace::OutputPlace(std::string destinationPath) : destination(std::move(destinationPath)) {
  while (destination.size() > 1 && destination.back() == '/') {
    destination.pop_back();
  }
  temp = destination + ".tmp-" + std::to_string(static_cast<long>(::getpid()));
}

OutputPlace::~OutputPlace() {
  if (prepared && !committed) {
    visitTree(temp, [](const std::string& path, bool isDirectory) {
      return isDirectory ? ::rmdir(path.c_str()) == 0 : ::unlink(path.c_str()) == 0;
    });
  }
}

bool OutputPlace::prepare(bool isDirectory) {
  directory = isDirectory;
  struct stat st;
  if (::lstat(destination.c_str(), &st) == 0) {
    if (!(isDirectory && S_ISDIR(st.st_mode) && entries(destination).empty())) {
      reportError("Refusing destination", destination, "it exists; nothing was written");
      return false;
    }
  } else if (errno != ENOENT) {
    reportSystemError("Cannot use destination", destination);
    return false;
  }
  if (::lstat(temp.c_str(), &st) == 0) {
    reportError("Refusing destination", destination, temp + " exists (left by a run that died?)");
    return false;
  }
  if (isDirectory && ::mkdir(temp.c_str(), 0777) != 0) {
    reportSystemError("Cannot create directory", temp);
    return false;
  }
  prepared = true;
  return true;
}

bool OutputPlace::commit() {
  // Every file and directory of the export, synced 32 at a time: one after
  // another, a directory of thousands of tiles waits for thousands of
  // journal commits, which side by side share a few.
  std::vector<std::pair<std::string, bool>> paths;
  visitTree(temp, [&paths](const std::string& path, bool isDirectory) {
    paths.emplace_back(path, isDirectory);
    return true;
  });
  std::atomic<size_t> next{0};
  std::atomic<bool> synced{true};
  const auto work = [&] {
    for (size_t i = next++; i < paths.size(); i = next++) {
      if (!syncPath(paths[i].first, paths[i].second)) {
        synced = false;
      }
    }
  };
  {
    std::vector<std::thread> threads;
    const size_t count = std::min<size_t>(32, paths.size() / 16 + 1);
    for (size_t t = 1; t < count; ++t) {
      threads.emplace_back(work);
    }
    work();
    for (std::thread& t : threads) {
      t.join();
    }
  }
  if (!synced) {
    reportSystemError("Cannot sync export", temp);
    return false;
  }
  // A file is linked under its name, which fails rather than replaces
  // when the name was taken meanwhile. A directory is renamed, which
  // replaces only an empty directory.
  if (directory) {
    if (::rename(temp.c_str(), destination.c_str()) != 0) {
      reportSystemError("Cannot move export into place", destination);
      return false;
    }
  } else {
    if (::link(temp.c_str(), destination.c_str()) != 0) {
      reportSystemError("Cannot move export into place", destination);
      return false;
    }
    ::unlink(temp.c_str());
  }
  committed = true;
  if (!syncPath(parentOf(destination), true)) {
    reportSystemError("Cannot sync directory", parentOf(destination));
    return false;
  }
  return true;
}

}  // namespace maptree
