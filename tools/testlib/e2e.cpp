#include "e2e.hpp"
#include "log_lines.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef OSTREL_BINARY
#error "OSTREL_BINARY must name the viewer executable"
#endif
#ifndef NVML_SIM_DIR
#error "NVML_SIM_DIR must name the directory holding the NVML simulator library"
#endif

extern char **environ;

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kXvfbStartTimeout = 30;
// How long a compositor may take to place and activate a window it has mapped.
constexpr double kFocusTimeout = 10;
// Once the window is mapped, how long a still all-black window is given to draw its first frame
// before it is taken as drawn anyway (the scene may legitimately be black).
constexpr double kFirstFrameSettle = 1.5;
// A gap between synthetic key events so that each gets its own server timestamp; toolkits take
// a release and a press with equal timestamps for auto-repeat.
constexpr unsigned long kKeyGapMs = 5;

[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error("e2e: " + what);
}

std::string errno_text() {
  return std::strerror(errno);
}

Clock::time_point deadline_after(double seconds) {
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void poll_pause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int ignore_x_error(Display *, XErrorEvent *) {
  // Windows come and go under our feet (a viewer exiting mid-query); a failed request is reported
  // through its return value, and Xlib's default handler would exit the whole test process.
  return 0;
}

// --- Child processes (only async-signal-safe calls between fork and exec) ---

void child_move_fd(int from, int to) {
  if (from == to)
    fcntl(to, F_SETFD, 0);
  else
    dup2(from, to);
}

// The system call itself: glibc has a wrapper (and SYS_close_range) only from 2.34 on (Debian
// 12), and the harness also builds on Debian 11's 2.31, whose kernel headers have the number.
void child_close_from(int first) {
  if (syscall(__NR_close_range, static_cast<unsigned>(first), ~0U, 0) != 0)
    for (int fd = first; fd < 4096; ++fd)
      close(fd);
}

void child_prepare(pid_t parent) {
  // Die with the test process, whatever way it ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent)
    _exit(127);
  // Ignored signals and the mask survive exec; the child should see ordinary defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig)
    sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void child_write(const char *s) {
  if (write(2, s, std::strlen(s)) < 0) {
  }
}

std::vector<char *> c_strings(std::vector<std::string> &v) {
  std::vector<char *> out;
  for (auto &s : v)
    out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int open_or_fail(const std::string &path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0)
    fail("cannot open " + path + ": " + errno_text());
  return fd;
}

// The paths a stand-in tree is mounted from and over, made before the fork. As root the child
// takes a mount namespace of its own; otherwise (`as_user`) first a user namespace in which this
// user may mount, with `uid_map` and `gid_map` mapping its ids to themselves.
struct StandIn {
  std::string sys_devices, proc_driver;
  bool as_user = false;
  std::string uid_map, gid_map;
};
constexpr const char *kSysDevices = "/sys/bus/pci/devices";
constexpr const char *kProcDriver = "/proc/driver";

bool child_write_file(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

// In a mount namespace of the child's own, with nothing propagating back, the stand-in tree
// over the real folders. Any failure ends the child with a line saying what failed.
void child_mount_stand_in(const StandIn &tree) {
  const auto fail_with = [](const char *what) {
    child_write("e2e: cannot give the stand-in tree (run as root?): ");
    child_write(what);
    child_write("\n");
    _exit(126);
  };
  if (tree.as_user) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      fail_with("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
    if (!child_write_file("/proc/self/setgroups", "deny") ||
        !child_write_file("/proc/self/uid_map", tree.uid_map) ||
        !child_write_file("/proc/self/gid_map", tree.gid_map))
      fail_with("/proc/self/uid_map");
  } else if (unshare(CLONE_NEWNS) != 0) {
    fail_with("unshare(CLONE_NEWNS)");
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    fail_with("mount --make-rprivate /");
  if (mount(tree.sys_devices.c_str(), kSysDevices, nullptr, MS_BIND, nullptr) != 0)
    fail_with(kSysDevices);
  if (mount(tree.proc_driver.c_str(), kProcDriver, nullptr, MS_BIND, nullptr) != 0)
    fail_with(kProcDriver);
}

// Starts `args` with `env` (empty: this process's environment) and `fds` as its descriptors 0,
// 1, 2 and on, nothing else open; closes `fds` here. The child dies with this thread. With
// `stand_in`, the child sees that tree in place of the machine's (child_mount_stand_in).
pid_t spawn(std::vector<std::string> args, std::vector<std::string> env, std::vector<int> fds,
            const StandIn *stand_in = nullptr) {
  std::vector<char *> argv = c_strings(args);
  std::vector<char *> envp = c_strings(env);
  char **child_env = env.empty() ? environ : envp.data();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  const int fork_errno = errno;
  if (pid == 0) {
    child_prepare(parent);
    for (std::size_t i = 0; i < fds.size(); ++i)
      child_move_fd(fds[i], static_cast<int>(i));
    child_close_from(static_cast<int>(fds.size()));
    if (stand_in)
      child_mount_stand_in(*stand_in);
    execvpe(argv[0], argv.data(), child_env);
    child_write("e2e: cannot exec ");
    child_write(argv[0]);
    child_write("\n");
    _exit(127);
  }
  std::sort(fds.begin(), fds.end());
  fds.erase(std::unique(fds.begin(), fds.end()), fds.end());
  for (const int fd : fds)
    close(fd);
  if (pid < 0)
    fail(std::string("fork: ") + std::strerror(fork_errno));
  return pid;
}

bool kill_and_reap(pid_t pid, int first_signal, double grace_s) {
  kill(pid, first_signal);
  auto deadline = deadline_after(grace_s);
  while (Clock::now() < deadline) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD))
      return true;
    poll_pause();
  }
  kill(pid, SIGKILL);
  return waitpid(pid, nullptr, 0) == pid;
}

// --- Process-wide state: one Xvfb, one connection, one temp directory ---

struct Harness {
  pid_t owner = getpid();
  pid_t xvfb_pid = -1;
  pid_t weston_pid = -1;              // with use_xwayland: the compositor, which owns Xwayland
  std::vector<std::string> xvfb_args; // added to Xvfb's command line (restart_xvfb)
  std::vector<pid_t> window_managers; // start_window_manager
  std::string display;
  Display *dpy = nullptr;
  std::string tmp_dir;
  bool have_xtest = false;
  bool have_xfixes = false;
  // Whether the harness moves the pointer and sets the keyboard focus itself. Not under
  // Xwayland: the compositor activates the window it maps, Xwayland stops delivering keys to a
  // window focused behind the compositor's back, and XTest motion on a seat without a pointer
  // crashes Xwayland 22.
  bool own_focus = true;

  ~Harness() {
    if (getpid() != owner) // a forked child (e.g. a death test) must not tear down our server
      return;
    if (dpy)
      XCloseDisplay(dpy);
    for (const pid_t wm : window_managers)
      kill_and_reap(wm, SIGTERM, 5);
    if (xvfb_pid > 0)
      kill_and_reap(xvfb_pid, SIGTERM, 5);
    if (weston_pid > 0)
      kill_and_reap(weston_pid, SIGTERM, 5);
    if (!tmp_dir.empty()) {
      std::error_code ec;
      fs::remove_all(tmp_dir, ec);
    }
  }
};

Harness &harness() {
  static Harness h;
  return h;
}

// Directories are named ostrel-e2e-<pid>-XXXXXX so that those left by a killed test process
// can be told from those of a running one and removed.
void remove_stale_tmp_dirs(const fs::path &base) {
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("ostrel-e2e-", 0) != 0)
      continue;
    const long pid = std::strtol(name.c_str() + 11, nullptr, 10);
    if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
      fs::remove_all(entry.path(), ec);
  }
}

const std::string &tmp_dir() {
  Harness &h = harness();
  if (h.tmp_dir.empty()) {
    const char *env = std::getenv("TMPDIR");
    const std::string base = env && *env ? env : "/tmp";
    remove_stale_tmp_dirs(base);
    std::string templ = base + "/ostrel-e2e-" + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(templ.data()))
      fail("mkdtemp " + templ + ": " + errno_text());
    h.tmp_dir = templ;
  }
  return h.tmp_dir;
}

std::string make_temp_dir(const std::string &prefix) {
  std::string templ = tmp_dir() + "/" + prefix + "-XXXXXX";
  if (!mkdtemp(templ.data()))
    fail("mkdtemp " + templ + ": " + errno_text());
  return templ;
}

void write_file(const std::string &path, const std::string &contents) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << contents;
  f.close();
  if (!f)
    fail("cannot write " + path);
}

void connect(Harness &h, const std::string &server, const std::string &log_path) {
  XSetErrorHandler(ignore_x_error);
  h.dpy = XOpenDisplay(h.display.c_str());
  if (!h.dpy)
    fail("cannot connect to " + server + " at " + h.display + "; its log:\n" + read_file(log_path));
  int ev = 0, err = 0, major = 0, minor = 0;
  h.have_xtest = XTestQueryExtension(h.dpy, &ev, &err, &major, &minor);
  h.have_xfixes =
      XFixesQueryExtension(h.dpy, &ev, &err) && XFixesQueryVersion(h.dpy, &major, &minor);
}

void start_xvfb(Harness &h) {
  const std::string log_path = tmp_dir() + "/xvfb.log";
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0)
    fail("pipe: " + errno_text());
  const int log_fd = open_or_fail(log_path, O_WRONLY | O_CREAT | O_TRUNC);
  const int null_fd = open_or_fail("/dev/null", O_RDONLY);

  // -br: an undrawn window shows black rather than the root weave, so a first frame is visible.
  // -noreset: the server must not reset between viewers when its last client leaves.
  std::vector<std::string> command{"Xvfb",         "-displayfd", "3",   "-screen",  "0",
                                   "1600x1200x24", "-nolisten",  "tcp", "-noreset", "-br"};
  command.insert(command.end(), h.xvfb_args.begin(), h.xvfb_args.end());
  const pid_t pid = spawn(std::move(command), {}, {null_fd, log_fd, log_fd, ready[1]});
  h.xvfb_pid = pid;

  // Xvfb writes its display number once it accepts connections.
  std::string number;
  const auto deadline = deadline_after(kXvfbStartTimeout);
  bool done = false;
  while (!done) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      break;
    pollfd p{ready[0], POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    char buf[32];
    const ssize_t n = read(ready[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break; // Xvfb died before it was ready
    number.append(buf, static_cast<std::size_t>(n));
    done = number.find('\n') != std::string::npos;
  }
  close(ready[0]);
  number.erase(
      std::remove_if(number.begin(), number.end(), [](char c) { return c < '0' || c > '9'; }),
      number.end());
  if (!done || number.empty()) {
    kill_and_reap(pid, SIGTERM, 2);
    h.xvfb_pid = -1;
    fail("Xvfb did not start; its log:\n" + read_file(log_path));
  }
  h.display = ":" + number;
  connect(h, "Xvfb", log_path);
}

bool on_path(const std::string &program) {
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
      return true;
  return false;
}

constexpr double kWestonStartTimeout = 30;

void start_weston(Harness &h) {
  for (const char *program : {"weston", "Xwayland"})
    if (!on_path(program))
      fail(std::string(program) +
           " is missing: a Wayland session needs the Debian packages weston and xwayland");
  // Weston binds Xwayland's socket there itself, and unlike an X server does not create the
  // directory; made as X servers make it.
  if (mkdir("/tmp/.X11-unix", 01777) == 0)
    chmod("/tmp/.X11-unix", 01777);
  else if (errno != EEXIST)
    fail("cannot create /tmp/.X11-unix: " + errno_text());

  const std::string runtime_dir = make_temp_dir("xdg-runtime"); // mode 0700, as weston wants
  const std::string log_path = runtime_dir + "/weston.log";
  const std::string out_path = runtime_dir + "/weston.out";
  std::vector<std::string> env_strings;
  for (char **e = environ; *e; ++e) {
    const std::string kv = *e;
    const std::string key = kv.substr(0, kv.find('='));
    if (key != "XDG_RUNTIME_DIR" && key != "WAYLAND_DISPLAY" && key != "WAYLAND_SOCKET" &&
        key != "DISPLAY")
      env_strings.push_back(kv);
  }
  env_strings.push_back("XDG_RUNTIME_DIR=" + runtime_dir);
  const int null_fd = open_or_fail("/dev/null", O_RDONLY);
  const int out_fd = open_or_fail(out_path, O_WRONLY | O_CREAT | O_TRUNC);
  // 1280 wide, so that a window of twice the default frame (1200) fits; the output's centre,
  // where keys go under Xwayland's PointerRoot focus, lies inside that window and the default one.
  const pid_t pid =
      spawn({"weston", "--backend=headless-backend.so", "--xwayland", "--socket=ostrel-e2e",
             "--no-config", "--width=1280", "--height=768", "--log=" + log_path},
            env_strings, {null_fd, out_fd, out_fd});
  h.weston_pid = pid;

  // Weston logs the display once its Xwayland socket listens; Xwayland itself starts on the
  // first connection.
  const std::string marker = "xserver listening on display :";
  const auto deadline = deadline_after(kWestonStartTimeout);
  std::string number;
  for (;;) {
    const std::string log = read_file(log_path);
    if (const auto at = log.find(marker); at != std::string::npos) {
      for (auto i = at + marker.size();
           i < log.size() && std::isdigit(static_cast<unsigned char>(log[i])); ++i)
        number += log[i];
      if (!number.empty())
        break;
    }
    const bool gone = waitpid(pid, nullptr, WNOHANG) == pid;
    if (gone || Clock::now() >= deadline) {
      if (gone)
        h.weston_pid = -1;
      fail(std::string("weston ") + (gone ? "ended" : "did not offer Xwayland") + "; its log:\n" +
           log + read_file(out_path));
    }
    poll_pause();
  }
  h.display = ":" + number;
  h.own_focus = false;
  connect(h, "Xwayland", log_path);
}

Display *dpy() {
  return x_connection();
}

Atom atom(const char *name) {
  return XInternAtom(dpy(), name, False);
}

bool title_matches(Window w, const std::string &title) {
  Display *d = dpy();
  bool match = false;
  char *name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    match = title == name;
    XFree(name);
  }
  if (match)
    return true;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  if (XGetWindowProperty(d, w, atom("_NET_WM_NAME"), 0, 4096, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) == Success &&
      data) {
    match = format == 8 && title == std::string(reinterpret_cast<char *>(data), count);
    XFree(data);
  }
  return match;
}

std::optional<long> window_pid(Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  std::optional<long> pid;
  if (XGetWindowProperty(dpy(), w, atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data) {
    if (format == 32 && count == 1)
      pid = *reinterpret_cast<long *>(data); // Xlib hands format-32 items over as longs
    XFree(data);
  }
  return pid;
}

bool viewable(Window w, XWindowAttributes *attrs = nullptr) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy(), w, &a))
    return false;
  if (attrs)
    *attrs = a;
  return a.map_state == IsViewable;
}

WindowId find_window_once(const std::string &title, pid_t pid) {
  Display *d = dpy();
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n))
    return 0;
  const auto wanted = [&](Window w) {
    if (!title_matches(w, title))
      return false;
    if (pid > 0) {
      const auto owner = window_pid(w);
      if (owner && *owner != pid)
        return false;
    }
    return true;
  };
  WindowId found = 0;
  for (unsigned int i = n; i-- > 0 && !found;) { // topmost first
    const Window w = children[i];
    if (!viewable(w))
      continue;
    if (wanted(w)) {
      found = w;
      continue;
    }
    // A window manager (weston's under Xwayland) puts the program's window into a frame.
    Window *inner = nullptr;
    unsigned int m = 0;
    if (XQueryTree(d, w, &root, &parent, &inner, &m))
      for (unsigned int j = m; j-- > 0 && !found;)
        if (viewable(inner[j]) && wanted(inner[j]))
          found = inner[j];
    if (inner)
      XFree(inner);
  }
  if (children)
    XFree(children);
  return found;
}

int channel(unsigned long pixel, unsigned long mask) {
  if (!mask)
    return 0;
  const int shift = std::countr_zero(mask);
  const unsigned long max = mask >> shift;
  return static_cast<int>((((pixel & mask) >> shift) * 255 + max / 2) / max);
}

bool any_non_black(const Image &img) {
  return std::any_of(img.rgb.begin(), img.rgb.end(), [](std::uint32_t p) { return p != 0; });
}

bool move_pointer_into(WindowId win) {
  Display *d = dpy();
  XWindowAttributes a{};
  if (!viewable(win, &a))
    return false;
  if (!harness().have_xtest)
    fail("the X server lacks the XTEST extension");
  // Leave a pointer that is already inside alone: every motion is an event the program sees,
  // and would for instance keep resetting a cursor-idle timer.
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int buttons = 0;
  if (XQueryPointer(d, win, &root, &child, &rx, &ry, &wx, &wy, &buttons) && wx >= 0 && wy >= 0 &&
      wx < a.width && wy < a.height)
    return true;
  int x = 0, y = 0;
  XTranslateCoordinates(d, win, DefaultRootWindow(d), a.width / 2, a.height / 2, &x, &y, &child);
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XSync(d, False);
  return true;
}

unsigned long keysym_for_char(char c) {
  switch (c) {
  case '\n':
  case '\r':
    return XK_Return;
  case '\t':
    return XK_Tab;
  case '\b':
    return XK_BackSpace;
  case 0x1b:
    return XK_Escape;
  case 0x7f:
    return XK_Delete;
  default:
    // Printable ASCII keysyms equal their character codes.
    return (c >= 0x20 && c < 0x7f) ? static_cast<unsigned long>(c) : NoSymbol;
  }
}

} // namespace

// ---- Display --------------------------------------------------------------------------------

const std::string &xvfb_display() {
  Harness &h = harness();
  if (h.display.empty())
    start_xvfb(h);
  return h.display;
}

_XDisplay *x_connection() {
  xvfb_display();
  return harness().dpy;
}

void kill_xvfb() {
  Harness &h = harness();
  if (h.dpy)
    XCloseDisplay(h.dpy);
  h.dpy = nullptr;
  if (h.xvfb_pid > 0)
    kill_and_reap(h.xvfb_pid, SIGKILL, 5);
  h.xvfb_pid = -1;
  h.display.clear();
}

const std::string &restart_xvfb(const std::vector<std::string> &extra_args) {
  Harness &h = harness();
  if (h.weston_pid > 0)
    fail("restart_xvfb: the harness uses Xwayland");
  kill_xvfb();
  h.xvfb_args = extra_args;
  start_xvfb(h);
  return h.display;
}

std::string unused_display() {
  for (int n = 4000; n < 5000; ++n) {
    const std::string number = std::to_string(n);
    struct stat st {};
    if (lstat(("/tmp/.X11-unix/X" + number).c_str(), &st) != 0 &&
        lstat(("/tmp/.X" + number + "-lock").c_str(), &st) != 0)
      return ":" + number;
  }
  fail("no unused display number between 4000 and 4999");
}

constexpr double kWindowManagerStartTimeout = 30;

void start_window_manager(const std::vector<std::string> &command) {
  Harness &h = harness();
  Display *d = x_connection();
  std::vector<std::string> env_strings;
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0)
      env_strings.emplace_back(*e);
  env_strings.push_back("DISPLAY=" + h.display);
  const std::string out_path = make_temp_dir("wm") + "/output";
  const int null_fd = open_or_fail("/dev/null", O_RDONLY);
  const int out_fd = open_or_fail(out_path, O_WRONLY | O_CREAT | O_TRUNC);
  const pid_t pid = spawn(command, env_strings, {null_fd, out_fd, out_fd});
  h.window_managers.push_back(pid);
  // An ICCCM window manager owns WM_S<screen> once it manages the screen.
  const Atom selection = XInternAtom(d, ("WM_S" + std::to_string(DefaultScreen(d))).c_str(), False);
  const auto deadline = deadline_after(kWindowManagerStartTimeout);
  while (XGetSelectionOwner(d, selection) == None) {
    const bool gone = waitpid(pid, nullptr, WNOHANG) == pid;
    if (gone || Clock::now() >= deadline)
      fail(command.front() + (gone ? " ended" : " did not take the screen") + "; its output:\n" +
           read_file(out_path));
    poll_pause();
  }
  // Owning the selection comes early in a window manager's start: openbox then loads its theme
  // (one round trip a colour, slow on a loaded machine) and drops the map requests that came
  // meanwhile, so a window mapped then is never shown. It is ready once it has mapped a probe
  // window of ours; the probe's map is asked again until then.
  const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 16, 16, 0, 0, 0);
  auto ask_again = Clock::now();
  XWindowAttributes attrs{};
  while (XGetWindowAttributes(d, probe, &attrs) && attrs.map_state != IsViewable) {
    const bool gone = waitpid(pid, nullptr, WNOHANG) == pid;
    if (gone || Clock::now() >= deadline) {
      XDestroyWindow(d, probe);
      fail(command.front() + (gone ? " ended" : " took the screen but mapped no window") +
           "; its output:\n" + read_file(out_path));
    }
    if (Clock::now() >= ask_again) {
      XMapWindow(d, probe);
      XSync(d, False);
      ask_again = Clock::now() + std::chrono::milliseconds(500);
    }
    poll_pause();
  }
  XDestroyWindow(d, probe);
  XSync(d, False);
}

const std::string &use_xwayland() {
  Harness &h = harness();
  if (h.weston_pid > 0)
    return h.display;
  if (!h.display.empty())
    fail("use_xwayland: the harness already uses " + h.display);
  start_weston(h);
  return h.display;
}

void set_x_resources(const std::string &text) {
  if (!on_path("xrdb"))
    fail("xrdb is missing: the X resources are set with the Debian package x11-xserver-utils");
  const std::string &display = xvfb_display();
  std::vector<std::string> env_strings;
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "DISPLAY=", 8) != 0)
      env_strings.emplace_back(*e);
  env_strings.push_back("DISPLAY=" + display);
  // -nocpp: the text as it is, with no C preprocessor to find.
  std::vector<std::string> command{"xrdb", "-remove"};
  if (!text.empty())
    command = {"xrdb", "-nocpp", "-load", write_temp_file(text, "resources")};
  const std::string out_path = make_temp_dir("xrdb") + "/output";
  const int null_fd = open_or_fail("/dev/null", O_RDONLY);
  const int out_fd = open_or_fail(out_path, O_WRONLY | O_CREAT | O_TRUNC);
  const pid_t pid = spawn(command, env_strings, {null_fd, out_fd, out_fd});
  int status = 0;
  const auto deadline = deadline_after(30);
  pid_t r = 0;
  while ((r = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
    poll_pause();
  if (r != pid) {
    kill_and_reap(pid, SIGKILL, 5);
    fail("xrdb did not end; its output:\n" + read_file(out_path));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("xrdb failed on " + display + "; its output:\n" + read_file(out_path));
}

// ---- Pixels ---------------------------------------------------------------------------------

std::ostream &operator<<(std::ostream &os, const RGB &c) {
  return os << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
}

::testing::AssertionResult near(RGB got, double r, double g, double b, int tol) {
  auto to8 = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  const RGB want{to8(r), to8(g), to8(b)};
  if (std::abs(got.r - want.r) <= tol && std::abs(got.g - want.g) <= tol &&
      std::abs(got.b - want.b) <= tol)
    return ::testing::AssertionSuccess() << got << " is near " << want;
  return ::testing::AssertionFailure() << "observed " << got << ", expected " << want << " (" << r
                                       << ", " << g << ", " << b << ") within " << tol;
}

RGB Image::at(int x, int y_from_top) const {
  if (x < 0 || y_from_top < 0 || x >= w || y_from_top >= h)
    throw std::out_of_range("e2e: pixel (" + std::to_string(x) + ", " + std::to_string(y_from_top) +
                            ") outside a " + std::to_string(w) + "x" + std::to_string(h) +
                            " image");
  const std::uint32_t p = rgb[static_cast<std::size_t>(y_from_top) * static_cast<std::size_t>(w) +
                              static_cast<std::size_t>(x)];
  return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff),
          static_cast<int>(p & 0xff)};
}

Image magnified(const Image &img, int n) {
  Image out;
  out.w = img.w * n;
  out.h = img.h * n;
  out.rgb.resize(static_cast<std::size_t>(out.w) * static_cast<std::size_t>(out.h));
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x)
      out.rgb[static_cast<std::size_t>(y) * out.w + x] =
          img.rgb[static_cast<std::size_t>(y / n) * img.w + x / n];
  return out;
}

long differing_pixels(const Image &a, const Image &b) {
  if (a.w != b.w || a.h != b.h || a.rgb.size() != b.rgb.size())
    return -1;
  long n = 0;
  for (std::size_t i = 0; i < a.rgb.size(); ++i)
    n += a.rgb[i] != b.rgb[i];
  return n;
}

bool Image::save_ppm(const std::string &path) const {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << "P6\n" << w << " " << h << "\n255\n";
  for (std::uint32_t p : rgb) {
    const char px[3] = {static_cast<char>((p >> 16) & 0xff), static_cast<char>((p >> 8) & 0xff),
                        static_cast<char>(p & 0xff)};
    f.write(px, 3);
  }
  return static_cast<bool>(f);
}

int help_pixels(const Image &img) {
  int n = 0;
  for (int y = 218; y < 232; ++y)
    for (int x = 10; x < 590; ++x)
      n += bool(near(img.at_gl(x, y), 0.8, 0.8, 0.95, 2));
  return n;
}

DimWord dim_word(const Image &img, int panel) {
  DimWord w;
  // Bottom up: the first pixel found is a lowest one.
  for (int y = 186 + panel * kPanelHeight; y < 206 + panel * kPanelHeight; ++y)
    for (int x = 220; x < 560; ++x)
      if (near(img.at_gl(x, y), 0.6, 0.6, 0.6, 2)) {
        if (!w.pixels)
          w.lowest_x = x;
        ++w.pixels;
        w.left = std::min(w.left, x);
        w.right = std::max(w.right, x);
      }
  return w;
}

bool shows_lost(const Image &img, int panel) {
  const int width = dim_word(img, panel).width();
  return width > 3 * 9 && width <= 4 * 9;
}

// ---- Windows --------------------------------------------------------------------------------

WindowId find_window(const std::string &title, double timeout_s, pid_t pid) {
  const auto deadline = deadline_after(timeout_s);
  for (;;) {
    if (WindowId w = find_window_once(title, pid))
      return w;
    if (Clock::now() >= deadline)
      return 0;
    poll_pause();
  }
}

std::pair<int, int> window_size(WindowId win) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy(), win, &a))
    return {0, 0};
  return {a.width, a.height};
}

Image grab(WindowId win) {
  Display *d = dpy();
  XWindowAttributes a{};
  if (!viewable(win, &a) || a.width <= 0 || a.height <= 0)
    return {};
  XImage *im = XGetImage(d, win, 0, 0, static_cast<unsigned>(a.width),
                         static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  if (!im)
    return {};
  Image img;
  img.w = im->width;
  img.h = im->height;
  img.rgb.resize(static_cast<std::size_t>(img.w) * static_cast<std::size_t>(img.h));
  const bool plain_xrgb =
      im->bits_per_pixel == 32 && im->red_mask == 0xff0000 && im->green_mask == 0xff00 &&
      im->blue_mask == 0xff &&
      im->byte_order == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
  for (int y = 0; y < img.h; ++y) {
    std::uint32_t *row = &img.rgb[static_cast<std::size_t>(y) * static_cast<std::size_t>(img.w)];
    if (plain_xrgb) {
      const char *src = im->data + static_cast<std::ptrdiff_t>(y) * im->bytes_per_line;
      for (int x = 0; x < img.w; ++x) {
        std::uint32_t p;
        std::memcpy(&p, src + 4 * x, 4);
        row[x] = p & 0xffffff;
      }
    } else {
      for (int x = 0; x < img.w; ++x) {
        const unsigned long p = XGetPixel(im, x, y);
        row[x] =
            static_cast<std::uint32_t>(channel(p, im->red_mask) << 16 |
                                       channel(p, im->green_mask) << 8 | channel(p, im->blue_mask));
      }
    }
  }
  XDestroyImage(im);
  return img;
}

// Whether a key pressed now goes to `win`: the focus is on it or inside it, or, with the focus
// on PointerRoot (Xwayland under weston), the pointer is over it.
bool keys_reach(Window win) {
  Display *d = dpy();
  const Window root = DefaultRootWindow(d);
  Window focused = 0;
  int revert = 0;
  XGetInputFocus(d, &focused, &revert);
  if (focused == PointerRoot) {
    // Down from the root through the windows under the pointer.
    for (Window at = root;;) {
      Window r = 0, child = 0;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (!XQueryPointer(d, at, &r, &child, &rx, &ry, &wx, &wy, &mask) || child == None)
        return false;
      if (child == win)
        return true;
      at = child;
    }
  }
  // Up from the focus window to the root.
  while (focused != None && focused != root) {
    if (focused == win)
      return true;
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, focused, &r, &parent, &children, &n))
      return false;
    if (children)
      XFree(children);
    focused = parent;
  }
  return false;
}

bool focus(WindowId win) {
  if (!harness().own_focus) {
    // The compositor places and activates the window some time after it is mapped; a key sent
    // before that goes to whatever else is under the pointer.
    if (!viewable(win))
      return false;
    const auto deadline = deadline_after(kFocusTimeout);
    while (!keys_reach(win)) {
      if (Clock::now() >= deadline)
        return false;
      poll_pause();
    }
    return true;
  }
  if (!move_pointer_into(win))
    return false;
  XSetInputFocus(dpy(), win, RevertToPointerRoot, CurrentTime);
  XSync(dpy(), False);
  return true;
}

bool press_key(WindowId win, unsigned long keysym, std::initializer_list<unsigned long> modifiers) {
  Display *d = dpy();
  if (!focus(win))
    return false;
  const KeyCode key = XKeysymToKeycode(d, keysym);
  if (!key)
    return false;
  std::vector<KeyCode> held;
  for (unsigned long m : modifiers) {
    const KeyCode k = XKeysymToKeycode(d, m);
    if (!k)
      return false;
    held.push_back(k);
  }
  // Symbols on a key's second level ('Q', '!') need Shift.
  if (XkbKeycodeToKeysym(d, key, 0, 0) != keysym && XkbKeycodeToKeysym(d, key, 0, 1) == keysym) {
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    if (std::find(held.begin(), held.end(), shift) == held.end())
      held.push_back(shift);
  }
  for (KeyCode k : held)
    XTestFakeKeyEvent(d, k, True, kKeyGapMs);
  XTestFakeKeyEvent(d, key, True, kKeyGapMs);
  XTestFakeKeyEvent(d, key, False, kKeyGapMs);
  for (auto k = held.rbegin(); k != held.rend(); ++k)
    XTestFakeKeyEvent(d, *k, False, kKeyGapMs);
  XSync(d, False);
  return true;
}

bool type_char(WindowId win, char c) {
  const unsigned long keysym = keysym_for_char(c);
  return keysym != NoSymbol && press_key(win, keysym);
}

void send_close_request(WindowId win) {
  Display *d = dpy();
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win;
  ev.xclient.message_type = atom("WM_PROTOCOLS");
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, win, False, NoEventMask, &ev);
  XSync(d, False);
}

bool cursor_hidden(WindowId win) {
  if (!move_pointer_into(win))
    fail("window " + std::to_string(win) + " is not viewable");
  if (!harness().have_xfixes)
    fail("the X server lacks the XFIXES extension");
  XFixesCursorImage *ci = XFixesGetCursorImage(dpy());
  if (!ci)
    fail("XFixesGetCursorImage failed");
  const std::size_t n = static_cast<std::size_t>(ci->width) * ci->height;
  bool hidden = true;
  for (std::size_t i = 0; i < n && hidden; ++i)
    hidden = ((ci->pixels[i] >> 24) & 0xff) == 0; // ARGB in longs
  XFree(ci);
  return hidden;
}

// ---- Window properties ----------------------------------------------------------------------

std::optional<Property> property(WindowId win, const std::string &name) {
  Display *d = dpy();
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char *data = nullptr;
  // Lengths are in 32-bit units; icons run to a few thousand.
  if (XGetWindowProperty(d, win, atom(name.c_str()), 0, 1L << 22, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success ||
      type == None) {
    if (data)
      XFree(data);
    return std::nullopt;
  }
  Property p;
  p.format = format;
  if (char *type_name = XGetAtomName(d, type)) {
    p.type = type_name;
    XFree(type_name);
  }
  if (format == 8)
    p.bytes.assign(reinterpret_cast<const char *>(data), count);
  else if (format == 16)
    for (unsigned long i = 0; i < count; ++i)
      p.items.push_back(reinterpret_cast<const unsigned short *>(data)[i]);
  else if (format == 32) // Xlib hands format-32 items over as longs
    for (unsigned long i = 0; i < count; ++i)
      p.items.push_back(reinterpret_cast<const unsigned long *>(data)[i]);
  if (data)
    XFree(data);
  return p;
}

std::optional<std::pair<std::string, std::string>> window_class(WindowId win) {
  const auto p = property(win, "WM_CLASS");
  if (!p || p->format != 8 || p->type != "STRING")
    return std::nullopt;
  // Two NUL-terminated strings, instance name then class.
  const auto end_of_name = p->bytes.find('\0');
  if (end_of_name == std::string::npos)
    return std::nullopt;
  std::string res_class = p->bytes.substr(end_of_name + 1);
  if (res_class.empty() || res_class.back() != '\0')
    return std::nullopt;
  res_class.pop_back();
  return std::make_pair(p->bytes.substr(0, end_of_name), res_class);
}

std::vector<Icon> window_icons(WindowId win) {
  const auto p = property(win, "_NET_WM_ICON");
  if (!p)
    return {};
  if (p->type != "CARDINAL" || p->format != 32)
    fail("_NET_WM_ICON is " + p->type + "/" + std::to_string(p->format) + ", not CARDINAL/32");
  std::vector<Icon> icons;
  const auto &v = p->items;
  for (std::size_t at = 0; at < v.size();) {
    if (v.size() - at < 2)
      fail("_NET_WM_ICON ends inside an image's size");
    Icon icon;
    icon.w = static_cast<int>(v[at]);
    icon.h = static_cast<int>(v[at + 1]);
    const std::size_t n = static_cast<std::size_t>(v[at]) * static_cast<std::size_t>(v[at + 1]);
    at += 2;
    if (v[at - 2] == 0 || v[at - 1] == 0 || n > v.size() - at)
      fail("_NET_WM_ICON holds a " + std::to_string(v[at - 2]) + "x" + std::to_string(v[at - 1]) +
           " image that does not fit its length");
    for (std::size_t i = 0; i < n; ++i)
      icon.argb.push_back(static_cast<std::uint32_t>(v[at + i]));
    at += n;
    icons.push_back(std::move(icon));
  }
  return icons;
}

// ---- Processes ------------------------------------------------------------------------------

std::ostream &operator<<(std::ostream &os, const ExitStatus &s) {
  if (s.exited)
    return os << "exit code " << s.code;
  const char *name = strsignal(s.signal);
  return os << "killed by signal " << s.signal << " (" << (name ? name : "?") << ")";
}

RunOptions run_options(std::vector<std::string> args, std::string scenario_json,
                       std::string trace_path) {
  RunOptions o;
  o.args = std::move(args);
  o.scenario_json = std::move(scenario_json);
  o.trace_path = std::move(trace_path);
  return o;
}

const std::string &viewer_binary() {
  static const std::string binary = [] {
    const char *given = std::getenv("OSTREL_E2E_VIEWER");
    return std::string(given && *given ? given : OSTREL_BINARY);
  }();
  return binary;
}

namespace {

StandIn stand_in_tree(const std::string &root) {
  StandIn tree;
  tree.sys_devices = root + kSysDevices;
  tree.proc_driver = root + kProcDriver;
  tree.as_user = geteuid() != 0;
  tree.uid_map = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1";
  tree.gid_map = std::to_string(getegid()) + " " + std::to_string(getegid()) + " 1";
  return tree;
}

// The tree of a machine without NVIDIA's driver and PCI devices, which every program started
// here sees unless its test gives one of its own: a developer's laptop, whose GPU may sit at the
// simulator's bus ids, must not change what a test sees. nullptr where no mount namespace can be
// had (not root, and the kernel gives this user no user namespace): the machine's tree, said
// once.
const StandIn *empty_tree() {
  static const std::optional<StandIn> tree = []() -> std::optional<StandIn> {
    const std::string root = make_temp_dir("no-driver");
    for (const char *dir : {kSysDevices, kProcDriver})
      fs::create_directories(root + dir);
    StandIn t = stand_in_tree(root);
    if (!t.as_user)
      return t;
    // Whether this user may: a program that does nothing, given the tree.
    const int null_fd = open_or_fail("/dev/null", O_RDWR);
    const pid_t pid = spawn({"true"}, {}, {null_fd, null_fd, null_fd}, &t);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      return t;
    std::cerr << "e2e: not root, and no user namespace to be had: the programs under test see "
                 "this machine's "
              << kSysDevices << " and " << kProcDriver << "\n";
    return std::nullopt;
  }();
  return tree ? &*tree : nullptr;
}

} // namespace

std::unique_ptr<Viewer> Viewer::start(const RunOptions &opts) {
  const std::string program = opts.program.empty() ? viewer_binary() : opts.program;
  if (program.find('/') != std::string::npos && access(program.c_str(), X_OK) != 0)
    fail("cannot run " + program + ": " + errno_text());
  const std::string &display = xvfb_display();

  std::unique_ptr<Viewer> v(new Viewer);
  v->dir_ = make_temp_dir("run");

  // The inherited environment, less anything that would steer the simulator from outside.
  std::map<std::string, std::string> env;
  for (char **e = environ; *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos && kv.compare(0, 9, "NVML_SIM_") != 0)
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["DISPLAY"] = display;
  env["LIBGL_ALWAYS_SOFTWARE"] = "1";

  std::string lib_path = opts.with_simulator ? std::string(NVML_SIM_DIR) : std::string();
  {
    std::istringstream parts(env.count("LD_LIBRARY_PATH") ? env["LD_LIBRARY_PATH"] : "");
    std::string part;
    while (std::getline(parts, part, ':'))
      if (!part.empty() && part != NVML_SIM_DIR)
        lib_path += (lib_path.empty() ? "" : ":") + part;
  }
  if (lib_path.empty())
    env.erase("LD_LIBRARY_PATH");
  else
    env["LD_LIBRARY_PATH"] = lib_path;

  if (!opts.scenario_json.empty()) {
    const std::string scenario = v->dir_ + "/scenario.json";
    write_file(scenario, opts.scenario_json);
    env["NVML_SIM_SCENARIO"] = scenario;
  }
  if (!opts.trace_path.empty())
    env["NVML_SIM_TRACE"] = opts.trace_path;
  for (const auto &[k, val] : opts.extra_env)
    env[k] = val;
  for (const std::string &k : opts.unset_env)
    env.erase(k);

  std::vector<std::string> env_strings;
  for (const auto &[k, val] : env)
    env_strings.push_back(k + "=" + val);
  std::vector<std::string> args{program};
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  const int null_fd = open_or_fail("/dev/null", O_RDONLY);
  const int out_fd = open_or_fail(v->dir_ + "/stdout", O_WRONLY | O_CREAT | O_TRUNC);
  const int err_fd = open_or_fail(v->dir_ + "/stderr", O_WRONLY | O_CREAT | O_TRUNC);
  std::optional<StandIn> stand_in;
  if (!opts.stand_in_root.empty()) {
    stand_in = stand_in_tree(opts.stand_in_root);
    for (const std::string &dir : {stand_in->sys_devices, stand_in->proc_driver})
      if (!fs::is_directory(dir))
        fail("no folder " + dir + " in the stand-in tree");
  } else if (const StandIn *empty = empty_tree()) {
    stand_in = *empty;
  }
  const pid_t pid = spawn(std::move(args), std::move(env_strings), {null_fd, out_fd, err_fd},
                          stand_in ? &*stand_in : nullptr);
  v->pid_ = pid;
  return v;
}

Viewer::~Viewer() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    reap(true);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool Viewer::reap(bool block) {
  if (status_)
    return true;
  int st = 0;
  pid_t r;
  do
    r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid_) {
    if (WIFEXITED(st))
      status_ = ExitStatus::exit_code(WEXITSTATUS(st));
    else if (WIFSIGNALED(st))
      status_ = ExitStatus::killed_by(WTERMSIG(st));
    else
      return false; // stopped or continued: still alive
    return true;
  }
  if (r < 0) { // someone else reaped it; the status is lost
    status_ = ExitStatus::exit_code(-1);
    return true;
  }
  return false;
}

std::string Viewer::log() const {
  return read_file(dir_ + "/stderr");
}
std::string Viewer::out() const {
  return read_file(dir_ + "/stdout");
}
std::vector<std::string> Viewer::log_lines() const {
  return read_lines(dir_ + "/stderr");
}

std::vector<std::string> Viewer::messages() const {
  return loglines::messages(log());
}

bool Viewer::wait_for_log(const std::string &needle, double timeout_s) {
  const auto deadline = deadline_after(timeout_s);
  for (;;) {
    const bool gone = !running();
    if (log().find(needle) != std::string::npos)
      return true;
    if (gone || Clock::now() >= deadline)
      return false;
    poll_pause();
  }
}

bool Viewer::running() {
  return pid_ > 0 && !reap(false);
}

std::optional<ExitStatus> Viewer::wait_exit(double timeout_s) {
  const auto deadline = deadline_after(timeout_s);
  while (!reap(false) && Clock::now() < deadline)
    poll_pause();
  return status_;
}

void Viewer::send_signal(int sig) {
  if (running())
    kill(pid_, sig);
}

WindowId Viewer::wait_for_window(double timeout_s) {
  const auto deadline = deadline_after(timeout_s);
  WindowId w = 0;
  while (!(w = find_window_once(kWindowTitle, pid_))) {
    if (!running() || Clock::now() >= deadline)
      return 0;
    poll_pause();
  }
  // Mapped is not yet drawn: wait for a first non-black frame, or for the window to settle.
  const auto settled = std::min(deadline, deadline_after(kFirstFrameSettle));
  while (Clock::now() < settled && !any_non_black(e2e::grab(w)))
    poll_pause();
  win_ = w;
  return w;
}

WindowId Viewer::need_window() {
  if (!win_ && !wait_for_window())
    fail("no viewer window appeared; viewer " +
         (status_ ? "ended with " + ::testing::PrintToString(*status_) : std::string("runs")) +
         "; its stderr:\n" + log());
  return win_;
}

std::pair<int, int> Viewer::window_size() {
  return e2e::window_size(need_window());
}
Image Viewer::grab() {
  return e2e::grab(need_window());
}

std::optional<Image> Viewer::wait_for_image(const std::function<bool(const Image &)> &pred,
                                            double timeout_s) {
  const WindowId w = need_window();
  const auto deadline = deadline_after(timeout_s);
  for (;;) {
    Image img = e2e::grab(w);
    if (!img.empty() && pred(img))
      return img;
    if (Clock::now() >= deadline)
      return std::nullopt;
    poll_pause();
  }
}

bool Viewer::press_key(unsigned long keysym, std::initializer_list<unsigned long> modifiers) {
  return e2e::press_key(need_window(), keysym, modifiers);
}
bool Viewer::type_char(char c) {
  return e2e::type_char(need_window(), c);
}
void Viewer::send_close_request() {
  e2e::send_close_request(need_window());
}
bool Viewer::cursor_hidden() {
  return e2e::cursor_hidden(need_window());
}

// ---- Files and waiting ----------------------------------------------------------------------

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> read_lines(const std::string &path) {
  std::vector<std::string> lines;
  std::istringstream s(read_file(path));
  std::string line;
  while (std::getline(s, line))
    lines.push_back(line);
  return lines;
}

std::string temp_path(const std::string &name) {
  static unsigned counter = 0;
  return tmp_dir() + "/" + std::to_string(++counter) + "-" + name;
}

std::string write_temp_file(const std::string &contents, const std::string &name) {
  const std::string path = temp_path(name);
  write_file(path, contents);
  return path;
}

bool wait_until(const std::function<bool()> &pred, double timeout_s) {
  const auto deadline = deadline_after(timeout_s);
  for (;;) {
    if (pred())
      return true;
    if (Clock::now() >= deadline)
      return false;
    poll_pause();
  }
}

// ---- Text -----------------------------------------------------------------------------------

int count_of(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

std::vector<double> trace_call_times(const std::string &trace_path, const std::string &function,
                                     int gpu) {
  std::vector<double> times;
  for (const std::string &line : read_lines(trace_path)) {
    std::istringstream in(line);
    double t = 0;
    std::string name;
    int index = -1;
    if (in >> t >> name >> index && name == function && index == gpu)
      times.push_back(t);
  }
  return times;
}

std::optional<double> trace_start(const std::string &trace_path) {
  const std::vector<std::string> lines = read_lines(trace_path);
  if (lines.empty())
    return std::nullopt;
  return std::stod(lines.front());
}

long count_between(const std::vector<double> &times, double from, double to) {
  return std::count_if(times.begin(), times.end(), [&](double t) { return t > from && t < to; });
}

} // namespace e2e
