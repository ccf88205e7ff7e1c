#include "app/cli.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <variant>

#include "app/state.hpp"
#include "base/log.hpp"

namespace ostrel {

namespace {

enum class Kind { Help, Flag, Whole, Number, Text };

// Where an option's value goes in Options; the alternative matches the option's kind.
using Target = std::variant<std::monostate, bool Options::*, std::optional<int> Options::*,
                            double Options::*, std::string Options::*>;

// The one table of options: parsing, the usage summary and the help all read it, so an option
// is declared once.
struct OptionSpec {
  std::string_view name; // long name, without the leading hyphens
  Kind kind;
  Target target;
  std::string_view help;
};

const OptionSpec OPTIONS[] = {
    {"help", Kind::Help, {}, "show this help message and exit"},
    {"gpu-index", Kind::Whole, &Options::gpu_index, "GPU index (deprecated; prefers --gpus)."},
    {"gpus", Kind::Text, &Options::gpus, "GPU indices to display: 'all', '0', '0,2,4', '0-2,4'."},
    {"fps", Kind::Number, &Options::fps, "Target FPS (default 60)."},
    {"poll-interval", Kind::Number, &Options::poll_interval,
     "Polling interval seconds (default 0.04)."},
    {"scale", Kind::Number, &Options::scale, "UI scale factor (default 1.0)."},
    {"no-smooth", Kind::Flag, &Options::no_smooth, "Disable exponential smoothing."},
    {"alpha", Kind::Number, &Options::alpha, "Smoothing alpha if enabled (default 0.33)."},
    {"verbose", Kind::Flag, &Options::verbose, "Verbose logging."},
};

constexpr std::string_view DESCRIPTION = "Real-time NVIDIA GPU statistics viewer (OpenGL/GLUT).";
constexpr size_t TEXT_WIDTH = 80;
constexpr size_t HELP_COLUMN = 24;

bool takes_value(Kind k) {
  return k == Kind::Whole || k == Kind::Number || k == Kind::Text;
}

std::string placeholder(std::string_view name) {
  std::string p(name);
  for (char &c : p)
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return p;
}

std::string long_name(std::string_view name) {
  std::string s("--");
  s.append(name);
  return s;
}

std::string invocation(const OptionSpec &o) {
  std::string s = o.kind == Kind::Help ? std::string("-h, --help") : long_name(o.name);
  if (takes_value(o.kind))
    s += " " + placeholder(o.name);
  return s;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back()))
    s.remove_suffix(1);
  return s;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

size_t skip_digits(std::string_view s, size_t i) {
  while (i < s.size() && is_digit(s[i]))
    ++i;
  return i;
}

// A word that begins with a hyphen is a value only when it is a plain negative number:
// -digits, or -digits.digits with digits optional before the point.
bool is_plain_negative_number(std::string_view w) {
  if (w.size() < 2 || w[0] != '-')
    return false;
  size_t i = skip_digits(w, 1);
  if (i == w.size())
    return i > 1;
  if (w[i] != '.')
    return false;
  const size_t j = skip_digits(w, i + 1);
  return j == w.size() && j > i + 1;
}

// Reads an optionally signed decimal integer with blanks around, saturating far outside any
// GPU index so that its cost and result do not depend on how many digits are written.
bool read_whole(std::string_view text, long long &out) {
  std::string_view s = trim(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty())
    return false;
  constexpr long long CAP = 1LL << 40;
  long long v = 0;
  for (char c : s) {
    if (!is_digit(c))
      return false;
    if (v < CAP)
      v = v * 10 + (c - '0');
  }
  out = neg ? -v : v;
  return true;
}

struct Usage {
  std::string prog;
  UsageError error(const std::string &what) const {
    return UsageError{usage_text(prog) + prog + ": error: " + what + "\n"};
  }
};

std::string quoted(std::string_view v) {
  return "'" + std::string(v) + "'";
}

// The number grammars of the command line: optional sign, digits, optional point, optional
// exponent, blanks around. Nothing else (no hex, no inf/nan words, no trailing junk).
bool is_number_text(std::string_view text) {
  const std::string_view s = trim(text);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-'))
    ++i;
  const size_t int_end = skip_digits(s, i);
  size_t digits = int_end - i;
  i = int_end;
  if (i < s.size() && s[i] == '.') {
    const size_t frac_end = skip_digits(s, i + 1);
    digits += frac_end - (i + 1);
    i = frac_end;
  }
  if (digits == 0)
    return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-'))
      ++j;
    const size_t exp_end = skip_digits(s, j);
    if (exp_end == j)
      return false;
    i = exp_end;
  }
  return i == s.size();
}

} // namespace

std::string usage_text(std::string_view prog) {
  const std::string head = "usage: " + std::string(prog) + " ";
  const std::string indent(head.size(), ' ');
  std::string out = head;
  size_t col = head.size();
  bool first = true;
  for (const OptionSpec &o : OPTIONS) {
    std::string item = o.kind == Kind::Help ? std::string("[-h]") : "[" + long_name(o.name);
    if (o.kind != Kind::Help) {
      if (takes_value(o.kind))
        item += " " + placeholder(o.name);
      item += "]";
    }
    if (!first && col + 1 + item.size() > TEXT_WIDTH) {
      out += "\n" + indent;
      col = indent.size();
    } else if (!first) {
      out += " ";
      ++col;
    }
    out += item;
    col += item.size();
    first = false;
  }
  return out + "\n";
}

std::string help_text(std::string_view prog) {
  std::string out = usage_text(prog);
  out += "\n";
  out += DESCRIPTION;
  out += "\n\noptions:\n";
  for (const OptionSpec &o : OPTIONS) {
    const std::string inv = "  " + invocation(o);
    out += inv;
    if (inv.size() + 2 <= HELP_COLUMN) {
      out += std::string(HELP_COLUMN - inv.size(), ' ');
    } else {
      out += "\n" + std::string(HELP_COLUMN, ' ');
    }
    out += o.help;
    out += "\n";
  }
  return out;
}

ParseOutcome parse_command_line(const std::vector<std::string> &words, std::string_view prog) {
  const Usage usage{std::string(prog)};
  Options opts;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string &word = words[i];
    if (word == "-h")
      return HelpRequested{help_text(prog)};
    if (word.size() <= 2 || word.compare(0, 2, "--") != 0)
      return usage.error("unrecognized arguments: " + word);

    const size_t eq = word.find('=');
    const std::string_view name =
        std::string_view(word).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const OptionSpec *spec = nullptr;
    std::vector<const OptionSpec *> candidates;
    for (const OptionSpec &o : OPTIONS) {
      if (o.name == name) {
        spec = &o; // a whole option name is never ambiguous
        break;
      }
      if (!name.empty() && o.name.substr(0, name.size()) == name)
        candidates.push_back(&o);
    }
    if (!spec) {
      if (candidates.empty())
        return usage.error("unrecognized arguments: " + word);
      if (candidates.size() > 1) {
        std::string list;
        for (const OptionSpec *c : candidates) {
          if (!list.empty())
            list += ", ";
          list += long_name(c->name);
        }
        return usage.error("ambiguous option: " + long_name(name) + " could match " + list);
      }
      spec = candidates.front();
    }
    const std::string shown =
        spec->kind == Kind::Help ? std::string("-h/--help") : long_name(spec->name);

    if (!takes_value(spec->kind)) {
      if (eq != std::string::npos)
        return usage.error("argument " + shown + ": ignored explicit argument " +
                           quoted(word.substr(eq + 1)));
      if (spec->kind == Kind::Help)
        return HelpRequested{help_text(prog)};
      opts.*std::get<bool Options::*>(spec->target) = true;
      continue;
    }

    std::string value;
    if (eq != std::string::npos) {
      value = word.substr(eq + 1);
    } else {
      if (i + 1 >= words.size() || (!words[i + 1].empty() && words[i + 1][0] == '-' &&
                                    !is_plain_negative_number(words[i + 1])))
        return usage.error("argument " + shown + ": expected one argument");
      value = words[++i];
    }

    if (spec->kind == Kind::Text) {
      opts.*std::get<std::string Options::*>(spec->target) = value;
    } else if (spec->kind == Kind::Whole) {
      long long v = 0;
      if (!read_whole(value, v))
        return usage.error("argument " + shown + ": invalid int value: " + quoted(value));
      if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return usage.error("argument " + shown + ": value out of range: " + quoted(value));
      opts.*std::get<std::optional<int> Options::*>(spec->target) = static_cast<int>(v);
    } else {
      if (!is_number_text(value))
        return usage.error("argument " + shown + ": invalid number: " + quoted(value));
      const std::string trimmed(trim(value));
      const double v = std::strtod(trimmed.c_str(), nullptr);
      if (!std::isfinite(v))
        return usage.error("argument " + shown + ": number out of range: " + quoted(value));
      opts.*std::get<double Options::*>(spec->target) = v;
    }
  }
  return opts;
}

Options parse_args(int argc, char **argv) {
  std::string prog = argc > 0 && argv[0] ? argv[0] : "ostrel";
  if (const size_t slash = prog.rfind('/'); slash != std::string::npos)
    prog = prog.substr(slash + 1);
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i)
    words.emplace_back(argv[i]);
  ParseOutcome outcome = parse_command_line(words, prog);
  if (auto *help = std::get_if<HelpRequested>(&outcome)) {
    std::fputs(help->text.c_str(), stdout);
    std::fflush(stdout);
    std::exit(0);
  }
  if (auto *err = std::get_if<UsageError>(&outcome)) {
    std::fputs(err->text.c_str(), stderr);
    std::exit(2);
  }
  return std::get<Options>(outcome);
}

void apply_settings(const Options &opts) {
  g_state.TARGET_FPS = std::max(1.0, opts.fps);
  g_state.POLL_INTERVAL = std::max(0.005, opts.poll_interval);
  g_state.BASE_SCALE = std::max(MIN_SCALE, opts.scale);
  g_state.SMOOTH_ALPHA = opts.no_smooth ? std::nullopt : std::optional<double>(opts.alpha);
}

std::vector<int> select_gpu_indices(const Options &opts, int count) {
  std::vector<int> list;
  if (opts.gpu_index) {
    list.push_back(*opts.gpu_index);
    if (!opts.gpus.empty() && opts.gpus != "all")
      logf(LogLevel::WARNING, "--gpu-index provided; ignoring --gpus=%s", opts.gpus.c_str());
  } else {
    list = parse_gpu_selection(opts.gpus, count);
  }
  if (list.empty() && count > 0)
    list.push_back(0);
  return list;
}

std::vector<int> parse_gpu_selection(std::string_view selection, int count) {
  std::vector<int> kept;
  if (count <= 0)
    return kept;
  std::string text(trim(selection));
  for (char &c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "all" || text == "auto" || text.empty()) {
    kept.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
      kept.push_back(i);
    return kept;
  }
  std::vector<bool> seen(static_cast<size_t>(count), false);
  auto keep = [&](long long v) {
    if (v >= 0 && v < count && !seen[static_cast<size_t>(v)]) {
      seen[static_cast<size_t>(v)] = true;
      kept.push_back(static_cast<int>(v));
    }
  };
  std::string_view rest(text);
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) {
      const size_t hyphen = item.find('-');
      if (hyphen != std::string_view::npos) {
        long long a = 0, b = 0;
        if (read_whole(item.substr(0, hyphen), a) && read_whole(item.substr(hyphen + 1), b)) {
          // Only the overlap with 0..count-1 is walked, however large the ends are written.
          const long long lo = std::max(std::min(a, b), 0LL);
          const long long hi = std::min(std::max(a, b), static_cast<long long>(count) - 1);
          for (long long v = lo; v <= hi; ++v)
            keep(v);
        }
      } else {
        long long v = 0;
        if (read_whole(item, v))
          keep(v);
      }
    }
    if (comma == std::string_view::npos)
      break;
    rest.remove_prefix(comma + 1);
  }
  return kept;
}

} // namespace ostrel
