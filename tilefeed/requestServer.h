// tilefeed --serve: runs tilefeed command lines that a long-lived caller
// (scripts/mosaic.py --resident, on each cluster worker) sends one after
// another, each in a child process forked from this one. The child is a
// tilefeed run of its own (its own locks, pid, build names and exit
// status, its memory gone when it ends) that finds GDAL already loaded and
// its drivers registered: loading them costs every new process about 70 ms
// of CPU, more than a small partition's build.
//
// The protocol, on the server's standard input and output (pipes):
//   request:  fields, each ended by a NUL byte, the request by an empty
//             field: the file for the run's standard output, the file for
//             its standard error (both created or truncated, mode 0600;
//             /dev/null will do), then the run's arguments after the
//             program's name.
//   response: the run's exit status in decimal and a newline, written once
//             the child has ended (128 + N for a child ended by signal N).
// The child's standard input is /dev/null. The server ends with status 0
// at the end of its input between requests, 1 when its input ends inside
// a request, a request is longer than kMaxRequestBytes or the response
// cannot be written (the caller went away).
#ifndef MAPTREE_TILEFEED_REQUESTSERVER_H
#define MAPTREE_TILEFEED_REQUESTSERVER_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace maptree {

// The longest request taken: many thousands of image paths.
constexpr size_t kMaxRequestBytes = size_t{64} << 20;

// A request split into its fields; false when the bytes are no whole
// request (no ending empty field, or fewer than two fields before it).
bool parseRequest(const std::string& bytes, std::vector<std::string>* fields);

// Serves the requests read from fd `in`, answering on fd `out`. run takes
// the argument vector (argv[0] "tilefeed") and returns the exit status; it
// runs in the child, whose standard streams are then the request's. REQUIRES:
// the calling process has one thread (fork copies only the caller's, and
// a lock another held would stay locked in the child).
int serveRequests(int in, int out, const std::function<int(int argc, char** argv)>& run);

}  // namespace maptree

#endif
