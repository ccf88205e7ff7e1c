// What a desktop learns about the running window: the class that ties it to the menu entry, the
// process behind it, the UTF-8 title and the icon, read back from the window's X properties.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "e2e.hpp"

#ifndef OSTREL_SOURCE_DIR
#error "OSTREL_SOURCE_DIR must name the source tree"
#endif

namespace {

const std::string kSourceDir = OSTREL_SOURCE_DIR;

const char *ONE_GPU = R"({"gpus": [{"name": "Identity", "utilization_gpu": 40,
  "utilization_memory": 10, "temperature_c": 50, "power_usage_mw": 80000}]})";

std::unique_ptr<e2e::Viewer> start(const std::string &program = "") {
  auto opts = e2e::run_options({"--no-smooth"}, ONE_GPU);
  opts.program = program;
  auto v = e2e::Viewer::start(opts);
  EXPECT_NE(v->wait_for_window(), 0u) << v->log();
  return v;
}

// The value of `key` in the desktop entry's [Desktop Entry] group; empty when absent.
std::string desktop_entry_value(const std::string &key) {
  std::istringstream in(e2e::read_file(kSourceDir + "/packaging/io.github.ostrel.ostrel.desktop"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0)
      return line.substr(key.size() + 1);
  return "";
}

// The application SVG rasterised now by rsvg-convert at size x size, unpacked by ImageMagick,
// as 0xAARRGGBB pixels from the top-left corner.
std::vector<std::uint32_t> render_svg(int size) {
  const std::string svg = kSourceDir + "/packaging/io.github.ostrel.ostrel.svg";
  const std::string n = std::to_string(size);
  const std::string cmd =
      "rsvg-convert -w " + n + " -h " + n + " -f png '" + svg + "' | convert png:- -depth 8 rgba:-";
  FILE *pipe = popen(cmd.c_str(), "r");
  if (!pipe)
    throw std::runtime_error("cannot run " + cmd);
  std::string bytes;
  char buf[4096];
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
    bytes.append(buf, got);
  const int status = pclose(pipe);
  const std::size_t want = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
  if (status != 0 || bytes.size() != 4 * want)
    throw std::runtime_error("`" + cmd + "` failed (needs librsvg2-bin and imagemagick); got " +
                             std::to_string(bytes.size()) + " bytes");
  std::vector<std::uint32_t> argb(want);
  for (std::size_t i = 0; i < want; ++i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[4 * i + k]); };
    argb[i] = std::uint32_t{byte(3)} << 24 | std::uint32_t{byte(0)} << 16 |
              std::uint32_t{byte(1)} << 8 | byte(2);
  }
  return argb;
}

// The largest difference of any channel between two pictures, colours weighted by their alpha
// (a fully transparent pixel's colour does not matter).
int largest_difference(const std::vector<std::uint32_t> &a, const std::vector<std::uint32_t> &b) {
  const auto channel = [](std::uint32_t p, int shift) {
    const int alpha = static_cast<int>(p >> 24);
    const int value = static_cast<int>((p >> shift) & 0xff);
    return shift == 24 ? value : (value * alpha + 127) / 255;
  };
  int worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    for (int shift : {24, 16, 8, 0})
      worst = std::max(worst, std::abs(channel(a[i], shift) - channel(b[i], shift)));
  return worst;
}

TEST(DesktopIdentity, ClassPidMachineAndUtf8Title) {
  auto v = start();
  const auto win = v->window();
  ASSERT_NE(win, 0u);

  const auto cls = e2e::window_class(win);
  ASSERT_TRUE(cls.has_value()) << "no WM_CLASS";
  EXPECT_EQ(cls->first, "ostrel");
  EXPECT_EQ(cls->second, "Ostrel");
  EXPECT_EQ(cls->second, desktop_entry_value("StartupWMClass"))
      << "the desktop entry would not match the window";

  const auto pid = e2e::property(win, "_NET_WM_PID");
  ASSERT_TRUE(pid.has_value()) << "no _NET_WM_PID";
  EXPECT_EQ(pid->type, "CARDINAL");
  EXPECT_EQ(pid->items, std::vector<unsigned long>{static_cast<unsigned long>(v->pid())});

  // The pid means something only on the machine FreeGLUT names.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const auto machine = e2e::property(win, "WM_CLIENT_MACHINE");
  ASSERT_TRUE(machine.has_value()) << "no WM_CLIENT_MACHINE";
  EXPECT_EQ(machine->bytes, host);

  for (const char *name : {"_NET_WM_NAME", "_NET_WM_ICON_NAME"}) {
    const auto p = e2e::property(win, name);
    ASSERT_TRUE(p.has_value()) << "no " << name;
    EXPECT_EQ(p->type, "UTF8_STRING") << name;
    EXPECT_EQ(p->format, 8) << name;
    EXPECT_EQ(p->bytes, e2e::kWindowTitle) << name;
  }
  v->type_char('q');
  EXPECT_EQ(v->wait_exit(10), e2e::ExitStatus::exit_code(0)) << v->log();
}

TEST(DesktopIdentity, InstanceNameIsTheProgramAsStarted) {
  // Started under another name (a link, a renamed copy), the window says so; the class stays.
  const std::filesystem::path dir = e2e::temp_path("bin");
  std::filesystem::create_directory(dir);
  std::filesystem::create_symlink(e2e::viewer_binary(), dir / "gpu-panel");
  auto v = start(dir / "gpu-panel");
  const auto cls = e2e::window_class(v->window());
  ASSERT_TRUE(cls.has_value()) << "no WM_CLASS";
  EXPECT_EQ(*cls, std::make_pair(std::string("gpu-panel"), std::string("Ostrel")));
  v->send_close_request();
  EXPECT_EQ(v->wait_exit(10), e2e::ExitStatus::exit_code(0)) << v->log();
}

TEST(DesktopIdentity, IconHasFourSizesOfTheApplicationSvg) {
  auto v = start();
  const auto icons = e2e::window_icons(v->window());
  std::vector<std::pair<int, int>> sizes;
  for (const auto &icon : icons)
    sizes.emplace_back(icon.w, icon.h);
  ASSERT_EQ(sizes, (std::vector<std::pair<int, int>>{{16, 16}, {32, 32}, {48, 48}, {64, 64}}));
  // Each size against the SVG rasterised now: a changed SVG without a regenerated header fails
  // here. The tolerance allows for another librsvg's anti-aliasing, not for another picture.
  for (const auto &icon : icons) {
    SCOPED_TRACE(std::to_string(icon.w) + " px");
    const auto fresh = render_svg(icon.w);
    ASSERT_EQ(icon.argb.size(), fresh.size());
    EXPECT_LE(largest_difference(icon.argb, fresh), 12);
    // Not blank: the dark tile and the utilization green are there.
    EXPECT_TRUE(std::count(icon.argb.begin(), icon.argb.end(), 0xff141419u) > icon.w);
    EXPECT_TRUE(std::count(icon.argb.begin(), icon.argb.end(), 0xff33b333u) > 0);
  }
  v->type_char('q');
  EXPECT_EQ(v->wait_exit(10), e2e::ExitStatus::exit_code(0)) << v->log();
}

} // namespace
