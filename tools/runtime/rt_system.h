// What vtx-runtime needs of the system beyond the os layer: its own object
// directory, signals as a readable descriptor, a child in a process group of
// its own (so the terminal's Ctrl-C reaches only the runtime, which stops
// the scanner with the stop code), and the terminal. Failures return -1
// with a Windows code in errno, as in the os layer.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// Creates a fresh directory for named objects: `path` when given (it must
// not exist yet; its parent must), else a new one named
// vtx-runtime.XXXXXX in /dev/shm, $TMPDIR or /tmp. 0 and the path in *out,
// or -1 with errno (183 when `path` exists). It gets the security
// attributes (0770, the administrators group) whatever the umask.
int rt_MakeFreshDir(const std::string& path, std::string* out);
// Creates a directory (one level, with the security attributes) unless it
// is there. 0, or -1 with errno.
int rt_MakeDir(const std::string& path);
// Removes a directory and everything below it. 0, or -1 with errno.
int rt_RemoveTree(const std::string& path);

// Signals the runtime answers: SIGINT, SIGTERM, SIGHUP (stop) and SIGCHLD.
// Installs handlers that write the signal number into a pipe; its read end,
// or -1 with errno. The handlers are reset in a started program.
int rt_InstallSignalPipe();
// Takes every signal noted so far: stop and child are set when one came.
void rt_TakeSignals(int fd, bool* stop, bool* child);

// Starts `path` (absolute) with argv in a process group of its own, with
// default signal handling and an empty signal mask, and with SIGTERM as its
// parent-death signal: when this process ends, killed or not, the child is
// sent SIGTERM. The child starts as this program run by rt_ExecChild, which
// execs `path`; a path that cannot be run is refused here, an exec that
// fails later ends the child with kRtExecFailed. The calling thread counts
// as the parent, so call it from the main thread. 0 and *pid, or -1 with
// errno.
int rt_SpawnInOwnGroup(const char* path, char* const argv[], pid_t* pid);
// vtx-runtime started with kRtExecChildFlag, the parent's process id, the
// path and the argument vector: sets the parent-death signal and execs.
inline constexpr const char* kRtExecChildFlag = "--exec-child";
inline constexpr int kRtExecFailed = 127;
[[noreturn]] void rt_ExecChild(int argc, char** argv);
// Ends a child that did not stop when asked. 0, or -1 with errno.
int rt_KillChild(pid_t pid);

bool rt_IsTerminal(int fd);
// Terminal rows and columns of fd; 0 when unknown.
void rt_TerminalSize(int fd, int* rows, int* cols);

// Character-at-a-time input without echo on a terminal (Ctrl-C still
// signals), restored by the destructor.
class RtRawInput {
 public:
  explicit RtRawInput(int fd);
  ~RtRawInput();
  RtRawInput(const RtRawInput&) = delete;
  RtRawInput& operator=(const RtRawInput&) = delete;
  bool active() const { return active_; }
  // Puts the terminal back as it was; the destructor does it too.
  void Restore();

 private:
  int fd_;
  bool active_ = false;
  unsigned char saved_[64] = {};  // the struct termios as it was
};

// The next packet waiting on a socket of packets (a pipe connection), left
// where it is: its whole size (0 when the peer has ended the connection)
// with its first bytes in head (up to head_size), or -1 with errno (1460
// when none waits). For telling why a message is refused.
long rt_PeekPacket(int fd, void* head, unsigned long head_size);

// Reads what is there: the byte count (0 at the end of the input), or -1
// with errno.
long rt_Read(int fd, char* buf, unsigned long size);
// Writes all of text. 0, or -1 with errno.
int rt_WriteAll(int fd, std::string_view text);
