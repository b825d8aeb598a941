#include "host/board/efivarfs_mount.h"

#define FUSE_USE_VERSION 35
#include <fuse3/fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <vector>

namespace host {

namespace {

constexpr char kSysEfivars[] = "/sys/firmware/efi/efivars";
// Requests of up to this many bytes come whole; a write() the kernel had to split is never sent
// in pieces (LiveEfivarfs refuses anything longer than the smallest piece it could make).
constexpr unsigned kFuseMaxWrite = 1 << 20;
static_assert(LiveEfivarfs::kMaxWrite < kFuseMaxWrite);

std::string Errno(const std::string &what) { return what + ": " + std::strerror(errno); }

// The runner's own mount namespace for the length of the command: whatever is mounted there goes
// when the command and the runner have left it, however they end.
class PrivateMounts {
 public:
  ~PrivateMounts() { Leave(); }
  bool Enter(std::string &why) {
    original_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    cwd_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (original_ < 0 || cwd_ < 0) return (why = Errno("cannot open the mount namespace")), false;
    if (::unshare(CLONE_NEWNS) != 0) return (why = Errno("no private mount namespace")), false;
    entered_ = true;
    // Nothing mounted here may reach the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return (why = Errno("cannot make the mounts private")), false;
    return true;
  }
  void Leave() {
    if (entered_) {
      if (::setns(original_, CLONE_NEWNS) != 0) std::perror("boardsim: cannot return to the mount namespace");
      // Entering a namespace moves to its root; the runner goes on where it was.
      if (::fchdir(cwd_) != 0) std::perror("boardsim: cannot return to the working folder");
      entered_ = false;
    }
    if (original_ >= 0) ::close(original_);
    if (cwd_ >= 0) ::close(cwd_);
    original_ = cwd_ = -1;
  }

 private:
  int original_ = -1, cwd_ = -1;
  bool entered_ = false;
};

// Ends every process of the namespace but the runner: the command and whatever it started, as a
// machine that loses power or shuts down ends them. They are found by their mount namespace,
// which only the command's processes share with the runner.
std::string MountNamespaceOf(const std::string &pid) {
  char link[64] = {};
  return ::readlink(("/proc/" + pid + "/ns/mnt").c_str(), link, sizeof link - 1) > 0 ? link : "";
}

void EndCommandProcesses(const std::string &hostNamespace) {
  const std::string own = MountNamespaceOf("self");
  // Never in the host's namespace, where every process of the host would match.
  if (own.empty() || own == hostNamespace) return;
  const pid_t self = ::getpid();
  // A process may fork while the others are ended: look again until none is left.
  for (int round = 0; round < 16; ++round) {
    bool found = false;
    DIR *proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent *entry = ::readdir(proc)) {
      char *end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (*end != 0 || pid <= 0 || pid == self) continue;
      if (MountNamespaceOf(entry->d_name) != own) continue;
      // A zombie is already gone; only its parent's wait remains.
      std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      found = true;
    }
    ::closedir(proc);
    if (!found) return;
    ::usleep(1000);
  }
}

// Makes /sys/firmware/efi/efivars an empty folder of the namespace's own: over the host's EFI
// folder where there is one (no tool may reach the host's firmware), or in a copy of
// /sys/firmware that keeps its other folders.
bool PrepareSysEfivars(std::string &why) {
  struct stat st {};
  if (::stat("/sys/firmware/efi", &st) == 0) {
    if (::mount("tmpfs", "/sys/firmware/efi", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return (why = Errno("cannot cover /sys/firmware/efi")), false;
  } else if (::stat("/sys/firmware", &st) == 0) {
    const int original = ::open("/sys/firmware", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (original < 0) return (why = Errno("cannot open /sys/firmware")), false;
    std::vector<std::string> folders;
    if (DIR *dir = ::fdopendir(::dup(original))) {
      while (const dirent *entry = ::readdir(dir))
        if (entry->d_type == DT_DIR && std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
          folders.emplace_back(entry->d_name);
      ::closedir(dir);
    }
    bool ok = ::mount("tmpfs", "/sys/firmware", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
    if (!ok) why = Errno("cannot cover /sys/firmware");
    for (const std::string &folder : folders) {
      if (!ok) break;
      const std::string from = "/proc/self/fd/" + std::to_string(original) + "/" + folder, to = "/sys/firmware/" + folder;
      ok = ::mkdir(to.c_str(), 0755) == 0 && ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
      if (!ok) why = Errno("cannot keep " + to);
    }
    ::close(original);
    if (!ok) return false;
    if (::mkdir("/sys/firmware/efi", 0755) != 0) return (why = Errno("cannot make /sys/firmware/efi")), false;
  } else {
    return (why = "no /sys/firmware"), false;
  }
  if (::mkdir(kSysEfivars, 0755) != 0) return (why = Errno("cannot make " + std::string(kSysEfivars))), false;
  return true;
}

// Tools that look for the kernel's file system in the mount table (efitools runs `mount -l` and
// takes the first mount of type efivarfs) find this one there: inside the namespace, `mount`
// lists it as efivarfs, and does everything else as it always does.
bool ListAsEfivarfs(const std::string &dir, std::string &why) {
  char real[PATH_MAX];
  if (::realpath("/usr/bin/mount", real) == nullptr && ::realpath("/bin/mount", real) == nullptr)
    return (why = "no mount command"), false;
  const std::string saved = dir + "/mount.real", shim = dir + "/mount";
  {
    std::ofstream keep(saved);
    std::ofstream script(shim);
    script << "#!/bin/sh\n"
              "# The board's operating system lists its efivarfs as the kernel lists its own.\n"
              "case \"$*\" in\n"
              "  ''|-l) '" << saved << "' \"$@\" | sed -e 's/ type fuse\\.efivarfs (/ type efivarfs (/'; exit 0 ;;\n"
              "esac\n"
              "exec '" << saved << "' \"$@\"\n";
    if (!keep || !script) return (why = "cannot write " + shim), false;
  }
  if (::chmod(shim.c_str(), 0755) != 0 || ::mount(real, saved.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(shim.c_str(), real, nullptr, MS_BIND, nullptr) != 0)
    return (why = Errno("cannot stand in for " + std::string(real))), false;
  return true;
}

// The FUSE side: inode numbers for file names, and each request answered from LiveEfivarfs.
class Server {
 public:
  Server(LiveEfivarfs &files, std::string hostNamespace) : hostNamespace(std::move(hostNamespace)), files_(files) {
    names_.emplace_back();
    names_.emplace_back();
  }

  static const fuse_lowlevel_ops &Ops();
  // A reset or failure raised inside a run-time service: the machine stops serving at once.
  std::exception_ptr failure;
  const std::string hostNamespace;

 private:
  static Server &Of(fuse_req_t req) { return *static_cast<Server *>(fuse_req_userdata(req)); }
  // Runs one request; anything thrown out of the firmware is kept for the runner, never let
  // through the FUSE library.
  template <typename Body>
  static void Serve(fuse_req_t req, Body &&body) {
    Server &server = Of(req);
    if (server.failure) {
      fuse_reply_err(req, EIO);
      return;
    }
    try {
      body(server);
    } catch (...) {
      // The machine stops here: nothing of the command runs on to see the answer.
      server.failure = std::current_exception();
      EndCommandProcesses(server.hostNamespace);
      fuse_reply_err(req, EIO);
    }
  }

  fuse_ino_t Inode(const std::string &name) {
    auto [it, added] = inodes_.emplace(name, names_.size());
    if (added) names_.push_back(name);
    return it->second;
  }
  const std::string *Name(fuse_ino_t ino) const { return ino >= 2 && ino < names_.size() ? &names_[ino] : nullptr; }

  static struct stat FileStat(fuse_ino_t ino, UINT64 size) {
    struct stat st {};
    st.st_ino = ino;
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 1;
    st.st_size = static_cast<off_t>(size);
    return st;
  }
  static struct stat RootStat() {
    struct stat st {};
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
    return st;
  }
  // Nothing is cached: each look-up and each size comes from the firmware again.
  static fuse_entry_param Entry(fuse_ino_t ino, UINT64 size) {
    fuse_entry_param e{};
    e.ino = ino;
    e.attr = FileStat(ino, size);
    return e;
  }
  static void OpenFile(fuse_file_info *fi) {
    // Each write() call arrives as one request, and each read goes to the firmware.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->fh = (fi->flags & O_APPEND) != 0 ? 1 : 0;
  }

  static void Init(void *, fuse_conn_info *conn) {
    conn->max_write = kFuseMaxWrite;
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  }
  static void Lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    Serve(req, [&](Server &s) {
      UINT64 size = 0;
      const int error = parent == FUSE_ROOT_ID ? s.files_.Size(name, size) : ENOENT;
      if (error != 0) return void(fuse_reply_err(req, error));
      const fuse_entry_param e = Entry(s.Inode(name), size);
      fuse_reply_entry(req, &e);
    });
  }
  static void Getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    Serve(req, [&](Server &s) {
      if (ino == FUSE_ROOT_ID) {
        const struct stat st = RootStat();
        return void(fuse_reply_attr(req, &st, 0));
      }
      const std::string *name = s.Name(ino);
      UINT64 size = 0;
      const int error = name == nullptr ? ENOENT : s.files_.Size(*name, size);
      if (error != 0) return void(fuse_reply_err(req, error));
      const struct stat st = FileStat(ino, size);
      fuse_reply_attr(req, &st, 0);
    });
  }
  // A truncation (as `>` asks for) or a change of mode or times changes nothing in the firmware.
  static void Setattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int, fuse_file_info *fi) { Getattr(req, ino, fi); }
  static void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    Serve(req, [&](Server &s) {
      if (s.Name(ino) == nullptr) return void(fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENOENT));
      OpenFile(fi);
      fuse_reply_open(req, fi);
    });
  }
  static void Create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t, fuse_file_info *fi) {
    Serve(req, [&](Server &s) {
      const int error = parent == FUSE_ROOT_ID ? s.files_.Create(name) : EPERM;
      if (error != 0) return void(fuse_reply_err(req, error));
      UINT64 size = 0;
      s.files_.Size(name, size);
      const fuse_entry_param e = Entry(s.Inode(name), size);
      OpenFile(fi);
      fuse_reply_create(req, &e, fi);
    });
  }
  static void Read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) {
    Serve(req, [&](Server &s) {
      const std::string *name = s.Name(ino);
      std::vector<UINT8> bytes;
      const int error = name == nullptr || off < 0 ? EINVAL : s.files_.Read(*name, static_cast<UINT64>(off), size, bytes);
      if (error != 0) return void(fuse_reply_err(req, error));
      fuse_reply_buf(req, reinterpret_cast<const char *>(bytes.data()), bytes.size());
    });
  }
  static void Write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t, fuse_file_info *fi) {
    Serve(req, [&](Server &s) {
      const std::string *name = s.Name(ino);
      const int error = name == nullptr ? EINVAL : s.files_.Write(*name, reinterpret_cast<const UINT8 *>(buf), size, fi->fh == 1);
      if (error != 0) return void(fuse_reply_err(req, error));
      fuse_reply_write(req, size);
    });
  }
  static void Unlink(fuse_req_t req, fuse_ino_t parent, const char *name) {
    Serve(req, [&](Server &s) { fuse_reply_err(req, parent == FUSE_ROOT_ID ? s.files_.Unlink(name) : ENOENT); });
  }
  static void Opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    Serve(req, [&](Server &s) {
      if (ino != FUSE_ROOT_ID) return void(fuse_reply_err(req, ENOTDIR));
      // One walk per opening: the listing's positions stay put while it is read.
      std::vector<std::string> files;
      const int error = s.files_.List(files);
      if (error != 0) return void(fuse_reply_err(req, error));
      fi->fh = ++s.lastListing_;
      s.listings_[fi->fh] = std::move(files);
      fuse_reply_open(req, fi);
    });
  }
  static void Readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *fi) {
    Serve(req, [&](Server &s) {
      const auto listing = s.listings_.find(fi->fh);
      if (listing == s.listings_.end()) return void(fuse_reply_err(req, EBADF));
      std::vector<char> buffer(size);
      size_t used = 0;
      const std::vector<std::string> &files = listing->second;
      for (size_t i = off < 0 ? 0 : static_cast<size_t>(off); i < files.size() + 2; ++i) {
        const std::string name = i == 0 ? "." : i == 1 ? ".." : files[i - 2];
        struct stat st {};
        st.st_ino = i < 2 ? FUSE_ROOT_ID : s.Inode(name);
        st.st_mode = i < 2 ? S_IFDIR : S_IFREG;
        const size_t need = fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(), &st, static_cast<off_t>(i + 1));
        if (need > size - used) break;
        used += need;
      }
      fuse_reply_buf(req, buffer.data(), used);
    });
  }
  static void Releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
    Of(req).listings_.erase(fi->fh);
    fuse_reply_err(req, 0);
  }
  static void Statfs(fuse_req_t req, fuse_ino_t) {
    Serve(req, [&](Server &s) {
      LiveEfivarfs::Space space;
      s.files_.Statfs(space);
      // One-byte blocks: the figures are the firmware's own.
      struct statvfs st {};
      st.f_bsize = st.f_frsize = 1;
      st.f_blocks = space.total;
      st.f_bfree = st.f_bavail = space.remaining;
      st.f_namemax = 255;
      fuse_reply_statfs(req, &st);
    });
  }
  // The immutable flag tools clear before they write: no file here is immutable.
  static void Ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void *, fuse_file_info *, unsigned, const void *, size_t, size_t outSize) {
    if (cmd == static_cast<unsigned int>(FS_IOC_GETFLAGS)) {
      const UINT64 flags = 0;
      return void(fuse_reply_ioctl(req, 0, &flags, std::min(outSize, sizeof flags)));
    }
    if (cmd == static_cast<unsigned int>(FS_IOC_SETFLAGS)) return void(fuse_reply_ioctl(req, 0, nullptr, 0));
    fuse_reply_err(req, ENOTTY);
  }
  // efivarfs has no folders, links or renames.
  static void NotHere(fuse_req_t req) { fuse_reply_err(req, EPERM); }
  static void Mkdir(fuse_req_t req, fuse_ino_t, const char *, mode_t) { NotHere(req); }
  static void Mknod(fuse_req_t req, fuse_ino_t, const char *, mode_t, dev_t) { NotHere(req); }
  static void Rmdir(fuse_req_t req, fuse_ino_t, const char *) { NotHere(req); }
  static void Symlink(fuse_req_t req, const char *, fuse_ino_t, const char *) { NotHere(req); }
  static void Link(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char *) { NotHere(req); }
  static void Rename(fuse_req_t req, fuse_ino_t, const char *, fuse_ino_t, const char *, unsigned int) { NotHere(req); }

  LiveEfivarfs &files_;
  std::map<std::string, fuse_ino_t> inodes_;
  std::vector<std::string> names_;  // by inode; 0 and the root have none
  std::map<UINT64, std::vector<std::string>> listings_;
  UINT64 lastListing_ = 0;
};

const fuse_lowlevel_ops &Server::Ops() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = Init;
    o.lookup = Lookup;
    o.getattr = Getattr;
    o.setattr = Setattr;
    o.mknod = Mknod;
    o.mkdir = Mkdir;
    o.unlink = Unlink;
    o.rmdir = Rmdir;
    o.symlink = Symlink;
    o.rename = Rename;
    o.link = Link;
    o.open = Open;
    o.read = Read;
    o.write = Write;
    o.opendir = Opendir;
    o.readdir = Readdir;
    o.releasedir = Releasedir;
    o.statfs = Statfs;
    o.create = Create;
    o.ioctl = Ioctl;
    return o;
  }();
  return ops;
}

void QuietFuseLog(fuse_log_level, const char *, va_list) {}

// The FUSE session mounted at one place; unmounted and destroyed on the way out.
class Session {
 public:
  ~Session() {
    if (session_ == nullptr) return;
    if (mounted_) fuse_session_unmount(session_);
    fuse_session_destroy(session_);
  }
  bool Mount(Server &server, const char *where, std::string &why) {
    fuse_set_log_func(QuietFuseLog);
    const char *argv[] = {"boardsim", "-o", "fsname=efivarfs,subtype=efivarfs,allow_other", nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    session_ = fuse_session_new(&args, &Server::Ops(), sizeof(fuse_lowlevel_ops), &server);
    fuse_opt_free_args(&args);
    if (session_ == nullptr) return (why = "FUSE refused its options"), false;
    if (fuse_session_mount(session_, where) != 0) return (why = Errno(std::string("cannot mount FUSE at ") + where)), false;
    mounted_ = true;
    return true;
  }
  fuse_session *Get() const { return session_; }

 private:
  fuse_session *session_ = nullptr;
  bool mounted_ = false;
};

// The command as a child process; its file operations come back as requests to this thread.
pid_t StartCommand(const std::string &command, const std::string &efivarfsPath) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child != 0) return child;
  // The command does not outlive the machine it runs on.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  ::setenv("EFIVARFS_PATH", efivarfsPath.c_str(), 1);
  ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
  ::_exit(127);
}

int WaitFor(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Serves requests until the command exits (its exit status) or a run-time service raised a
// failure (the command is killed first).
int Serve(Server &server, fuse_session *session, pid_t child) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  fuse_buf buffer{};
  int exitStatus = -1;
  for (;;) {
    pollfd fds[2] = {{fuse_session_fd(session), POLLIN, 0}, {pidfd, POLLIN, 0}};
    // Without a process descriptor the command is looked at a few times a second.
    const int ready = ::poll(fds, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 50);
    if (ready < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) != 0 && !fuse_session_exited(session)) {
      const int got = fuse_session_receive_buf(session, &buffer);
      if (got > 0) fuse_session_process_buf(session, &buffer);
      if (server.failure) {
        WaitFor(child);
        break;
      }
    }
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0 || fuse_session_exited(session)) {
      // Unmounted under us: the command goes on without its file system.
      exitStatus = WaitFor(child);
      break;
    }
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
  }
  std::free(buffer.mem);
  if (pidfd >= 0) ::close(pidfd);
  return exitStatus;
}

}  // namespace

LiveRun RunOnLiveEfivarfs(LiveEfivarfs &files, const std::string &command) {
  LiveRun run;
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    run.reason = Errno("/dev/fuse");
    return run;
  }
  char base[] = "/tmp/boardsim-os-XXXXXX";
  if (::mkdtemp(base) == nullptr) {
    run.reason = Errno("cannot make a folder in /tmp");
    return run;
  }
  const std::string dir = base, efivars = dir + "/efivars";
  ::mkdir(efivars.c_str(), 0755);
  std::exception_ptr failure;
  {
    PrivateMounts mounts;
    Server server(files, MountNamespaceOf("self"));
    Session session;
    std::string why;
    const bool ready = mounts.Enter(why) && PrepareSysEfivars(why) && session.Mount(server, kSysEfivars, why) &&
                       (::mount(kSysEfivars, efivars.c_str(), nullptr, MS_BIND, nullptr) == 0 || ((why = Errno("cannot mount at " + efivars)), false)) &&
                       ListAsEfivarfs(dir, why);
    if (!ready) {
      run.reason = why;
    } else {
      run.mounted = true;
      const pid_t child = StartCommand(command, efivars + "/");
      run.exitStatus = child < 0 ? -1 : Serve(server, session.Get(), child);
      // The operating system shuts down: what the command left running ends with it.
      EndCommandProcesses(server.hostNamespace);
      failure = server.failure;
      ::umount2(efivars.c_str(), MNT_DETACH);
    }
  }
  // Back in the host's namespace the folders hold nothing but what was written there.
  std::remove((dir + "/mount").c_str());
  std::remove((dir + "/mount.real").c_str());
  ::rmdir(efivars.c_str());
  ::rmdir(dir.c_str());
  if (failure) std::rethrow_exception(failure);
  return run;
}

}  // namespace host
