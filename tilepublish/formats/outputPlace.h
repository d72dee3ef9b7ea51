// Building an export beside its destination and moving it into place in one
// step, so that a reader (or a run that dies) never sees half an export and
// nothing of the user's is replaced.
#ifndef MAPTREE_TILEPUBLISH_FORMATS_OUTPUTPLACE_H
#define MAPTREE_TILEPUBLISH_FORMATS_OUTPUTPLACE_H

#include <string>

namespace maptree {

class OutputPlace final {
 public:
  // destination: the file or directory to make. The temporary is
  // "<destination>.tmp-<pid>" in the same directory (same file system, so
  // the move is a rename).
  explicit OutputPlace(std::string destination);
  // Removes the temporary when it was not moved into place (a file, or a
  // directory tree of the export's own files).
  ~OutputPlace();
  OutputPlace(const OutputPlace&) = delete;
  OutputPlace& operator=(const OutputPlace&) = delete;

  // False, reported, when the destination exists (an empty directory is
  // accepted for a directory export) or the temporary cannot be had; a
  // directory export's temporary is created here, a file's is left to its
  // writer.
  bool prepare(bool directory);
  const std::string& temporary() const { return temp; }

  // Syncs the temporary (a file, or every file and directory of the tree),
  // then moves it to the destination without replacing anything but an
  // empty directory, and syncs the parent. False, reported, on failure; the
  // temporary is then removed.
  bool commit();

 private:
  std::string destination;
  std::string temp;
  bool directory = false;
  bool prepared = false;
  bool committed = false;
};

}  // namespace maptree

#endif
