// Our NVML declarations (telemetry/nvml_api.hpp) held against NVIDIA's own: the Rust bindings
// that bindgen generated from nvml.h, as Debian ships them in librust-nvml-wrapper-sys-dev. No
// machine here has a driver and the simulator is built from our header, so this is the only
// check that a real libnvidia-ml.so.1 would read our calls as we mean them.
//
// Our side is taken from the compiled types, not from text: each signature of
// OSTREL_NVML_FUNCTIONS and each struct member is spelled by templates over its C++ type, and
// each constant's value is the compiler's.

#include "telemetry/nvml_api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// --- Our side: C++ types spelled in one canonical form ----------------------------------------
//
// Pointers are written the way Rust writes them ("*mut T", "*const T"), so that both sides meet
// in one spelling. Our structs are named by their C++ name.

template <typename T> struct Spell;
template <> struct Spell<void> {
  static std::string text() { return "void"; }
};
template <> struct Spell<int> {
  static std::string text() { return "int"; }
};
template <> struct Spell<unsigned int> {
  static std::string text() { return "unsigned int"; }
};
template <> struct Spell<char> {
  static std::string text() { return "char"; }
};
template <> struct Spell<unsigned long long> {
  static std::string text() { return "unsigned long long"; }
};
#define OSTREL_SPELL_STRUCT(T)                                                                     \
  template <> struct Spell<T> {                                                                    \
    static std::string text() { return "struct " #T; }                                             \
  };
OSTREL_SPELL_STRUCT(nvmlDevice_st)
OSTREL_SPELL_STRUCT(nvmlUtilization_t)
OSTREL_SPELL_STRUCT(nvmlMemory_t)
OSTREL_SPELL_STRUCT(nvmlPciInfo_t)
#undef OSTREL_SPELL_STRUCT
template <typename T> struct Spell<T *> {
  static std::string text() {
    return std::string(std::is_const_v<T> ? "*const " : "*mut ") +
           Spell<std::remove_const_t<T>>::text();
  }
};
// Arrays as Rust writes them, "[char; 16]".
template <typename T, std::size_t N> struct Spell<T[N]> {
  static std::string text() { return "[" + Spell<T>::text() + "; " + std::to_string(N) + "]"; }
};

struct Signature {
  std::string result;
  std::vector<std::string> params;
};

std::string show(const Signature &s) {
  std::string out = "(";
  for (std::size_t i = 0; i < s.params.size(); ++i)
    out += (i ? ", " : "") + s.params[i];
  return out + ") -> " + s.result;
}

template <typename F> struct SignatureOf;
template <typename R, typename... A> struct SignatureOf<R (*)(A...)> {
  static Signature get() { return {Spell<R>::text(), {Spell<A>::text()...}}; }
};

struct OurFunction {
  std::string preferred;
  std::string fallback;
  Signature signature;
};

std::vector<OurFunction> our_functions() {
  std::vector<OurFunction> out;
#define OSTREL_NVML_OURS(member, preferred, fallback, signature)                                   \
  out.push_back({preferred, fallback, SignatureOf<signature>::get()});
  OSTREL_NVML_FUNCTIONS(OSTREL_NVML_OURS)
#undef OSTREL_NVML_OURS
  return out;
}

struct OurConstant {
  std::string name;
  long long value;
};

std::vector<OurConstant> our_constants() {
  std::vector<OurConstant> out;
#define OSTREL_NVML_OURS(type, name, value) out.push_back({#name, static_cast<long long>(name)});
  OSTREL_NVML_CONSTANTS(OSTREL_NVML_OURS)
#undef OSTREL_NVML_OURS
  return out;
}

// A member as the compiler lays it out. The names are the only thing said here by hand; the
// member must exist for this to compile, and the field count below catches one not named.
struct OurField {
  std::string name;
  std::size_t offset;
  std::string type;
};

#define OSTREL_FIELD(S, m)                                                                         \
  OurField {                                                                                       \
#m, offsetof(S, m), Spell < decltype(S::m)> ::text()                                           \
  }

// How many members an aggregate has: the most initialisers it accepts, each in braces of its own
// so that an array member takes one, not one per element.
struct AnyValue {
  template <typename T> operator T() const;
};
template <typename T, typename... Given> constexpr std::size_t member_count() {
  if constexpr (requires { T{{Given{}}..., {AnyValue{}}}; })
    return member_count<T, Given..., AnyValue>();
  else
    return sizeof...(Given);
}

struct OurStruct {
  std::string name; // the typedef NVIDIA's signatures use
  std::size_t size;
  std::size_t members;
  std::vector<OurField> fields;
};

std::vector<OurStruct> our_structs() {
  return {
      {"nvmlUtilization_t",
       sizeof(nvmlUtilization_t),
       member_count<nvmlUtilization_t>(),
       {OSTREL_FIELD(nvmlUtilization_t, gpu), OSTREL_FIELD(nvmlUtilization_t, memory)}},
      {"nvmlMemory_t",
       sizeof(nvmlMemory_t),
       member_count<nvmlMemory_t>(),
       {OSTREL_FIELD(nvmlMemory_t, total), OSTREL_FIELD(nvmlMemory_t, free),
        OSTREL_FIELD(nvmlMemory_t, used)}},
      {"nvmlPciInfo_t",
       sizeof(nvmlPciInfo_t),
       member_count<nvmlPciInfo_t>(),
       {OSTREL_FIELD(nvmlPciInfo_t, busIdLegacy), OSTREL_FIELD(nvmlPciInfo_t, domain),
        OSTREL_FIELD(nvmlPciInfo_t, bus), OSTREL_FIELD(nvmlPciInfo_t, device),
        OSTREL_FIELD(nvmlPciInfo_t, pciDeviceId), OSTREL_FIELD(nvmlPciInfo_t, pciSubSystemId),
        OSTREL_FIELD(nvmlPciInfo_t, busId)}},
  };
}

// --- NVIDIA's side: bindgen's output ----------------------------------------------------------

constexpr const char *kPackage = "librust-nvml-wrapper-sys-dev";

// The newest nvml-wrapper-sys in Debian's cargo registry.
std::optional<fs::path> find_bindings() {
  const fs::path registry = "/usr/share/cargo/registry";
  std::error_code ec;
  std::optional<fs::path> best;
  std::vector<int> best_version;
  for (const auto &entry : fs::directory_iterator(registry, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string prefix = "nvml-wrapper-sys-";
    if (name.rfind(prefix, 0) != 0 || !fs::exists(entry.path() / "src/bindings.rs"))
      continue;
    std::vector<int> version;
    std::istringstream parts(name.substr(prefix.size()));
    for (std::string part; std::getline(parts, part, '.');)
      version.push_back(std::atoi(part.c_str()));
    if (!best || version > best_version) {
      best = entry.path() / "src/bindings.rs";
      best_version = version;
    }
  }
  return best;
}

// Comments and attributes out, every run of blanks one space.
std::string simplify(const std::string &rust) {
  std::string out;
  for (std::size_t i = 0; i < rust.size();) {
    if (rust.compare(i, 2, "//") == 0) {
      i = rust.find('\n', i);
      if (i == std::string::npos)
        break;
    } else if (rust.compare(i, 2, "/*") == 0) {
      const std::size_t end = rust.find("*/", i + 2);
      i = end == std::string::npos ? rust.size() : end + 2;
    } else if (rust[i] == '#' &&
               (rust.compare(i, 2, "#[") == 0 || rust.compare(i, 3, "#![") == 0)) {
      int depth = 0;
      for (; i < rust.size(); ++i) {
        if (rust[i] == '[')
          ++depth;
        else if (rust[i] == ']' && --depth == 0) {
          ++i;
          break;
        }
      }
    } else if (std::isspace(static_cast<unsigned char>(rust[i]))) {
      if (!out.empty() && out.back() != ' ')
        out += ' ';
      ++i;
    } else {
      out += rust[i++];
    }
  }
  return out;
}

std::string trim(const std::string &s) {
  const std::size_t b = s.find_first_not_of(' ');
  const std::size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Splits at commas outside (), [] and <>.
std::vector<std::string> split_top(const std::string &s) {
  std::vector<std::string> out;
  int depth = 0;
  std::string cur;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '(' || c == '[' || c == '<')
      ++depth;
    else if (c == ')' || c == ']' || (c == '>' && (i == 0 || s[i - 1] != '-')))
      --depth;
    if (c == ',' && depth == 0) {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!trim(cur).empty())
    out.push_back(trim(cur));
  return out;
}

struct Bindings {
  std::map<std::string, long long> constants; // enum members under their C names
  std::map<std::string, std::string> aliases; // pub type / pub use ... as
  std::set<std::string> enums;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> structs;
  std::map<std::string, Signature> functions; // raw Rust spellings
};

// The text between the parenthesis at `open` and its partner, whose place goes to `close`.
std::string balanced(const std::string &s, std::size_t open, std::size_t &close) {
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == '(')
      ++depth;
    else if (s[i] == ')' && --depth == 0) {
      close = i;
      return s.substr(open + 1, i - open - 1);
    }
  }
  close = s.size();
  return "";
}

// "fn(a: A, b: B) -> R" and what follows it up to the end of the enclosing type.
Signature parse_fn(const std::string &s, std::size_t open) {
  std::size_t close = 0;
  Signature sig;
  for (const std::string &p : split_top(balanced(s, open, close))) {
    const std::size_t colon = p.find(':');
    sig.params.push_back(trim(colon == std::string::npos ? p : p.substr(colon + 1)));
  }
  const std::string rest = trim(s.substr(close + 1));
  sig.result = "()";
  if (rest.rfind("->", 0) == 0) {
    const std::vector<std::string> parts = split_top(rest.substr(2));
    std::string result = parts.empty() ? "" : parts[0];
    // The closing '>' of Option<...> when the pointer type ends there.
    while (!result.empty() && (result.back() == '>' || result.back() == ';') &&
           std::count(result.begin(), result.end(), '<') <
               std::count(result.begin(), result.end(), '>'))
      result.pop_back();
    sig.result = trim(result);
  }
  return sig;
}

Bindings parse_bindings(const std::string &text) {
  const std::string s = simplify(text);
  Bindings b;

  // Structs, including the dynamic loader's table whose members are the functions
  // ("pub name: Result<unsafe extern "C" fn(...) -> R, ...>", or Option<...>).
  for (std::size_t at = s.find("pub struct "); at != std::string::npos;
       at = s.find("pub struct ", at + 1)) {
    const std::size_t open = s.find('{', at);
    const std::size_t semi = s.find(';', at);
    if (open == std::string::npos || semi < open)
      continue; // a tuple or unit struct
    const std::string name = trim(s.substr(at + 11, open - at - 11));
    int depth = 0;
    std::size_t close = open;
    for (; close < s.size(); ++close) {
      if (s[close] == '{')
        ++depth;
      else if (s[close] == '}' && --depth == 0)
        break;
    }
    auto &fields = b.structs[name];
    for (const std::string &f : split_top(s.substr(open + 1, close - open - 1))) {
      const std::size_t colon = f.find(':');
      if (colon == std::string::npos)
        continue;
      std::string field = trim(f.substr(0, colon));
      if (field.rfind("pub ", 0) == 0)
        field = trim(field.substr(4));
      const std::string type = trim(f.substr(colon + 1));
      fields.push_back({field, type});
      const std::size_t fn = type.find("extern \"C\" fn");
      if ((type.rfind("Result", 0) == 0 || type.rfind("Option", 0) == 0) && fn != std::string::npos)
        b.functions[field] = parse_fn(type, type.find('(', fn));
    }
  }

  // Top-level items that end with ';': constants, type aliases, re-exports, and the plain
  // declarations of an extern "C" block.
  const std::regex constant(
      R"(pub const (\w+) ?: ?([^=]+?) ?= ?(-?\d+)(?:u32|i32|u64|i64|usize)?)");
  const std::regex alias(R"(pub type (\w+) ?= ?(.+))");
  const std::regex use(R"(pub use self::(\w+) as (\w+))");
  const std::regex declared(R"(pub fn (\w+) ?\(.*)");
  std::size_t from = 0;
  for (std::size_t semi = s.find(';'); semi != std::string::npos;
       from = semi + 1, semi = s.find(';', from)) {
    std::string item = s.substr(from, semi - from);
    const std::size_t brace = item.find_last_of("{}");
    if (brace != std::string::npos)
      item = item.substr(brace + 1);
    item = trim(item);
    std::smatch m;
    if (std::regex_match(item, m, constant)) {
      const std::string name = m[1];
      const std::string type = trim(m[2]);
      // Enum members come as <enum>_<member>: <enum>.
      if (name.rfind(type + "_", 0) == 0) {
        b.constants[name.substr(type.size() + 1)] = std::stoll(m[3]);
        b.enums.insert(type);
      } else {
        b.constants[name] = std::stoll(m[3]);
      }
    } else if (std::regex_match(item, m, alias)) {
      b.aliases[m[1]] = trim(m[2]);
    } else if (std::regex_match(item, m, use)) {
      b.aliases[m[2]] = m[1];
    } else if (std::regex_match(item, m, declared)) {
      b.functions.emplace(m[1], parse_fn(item, item.find('(')));
    }
  }
  return b;
}

// A Rust type in our canonical spelling. C enums are int-sized, and our header declares every
// NVML enum as int, so an enum reads as int.
std::string canonical(const Bindings &b, std::string t, int depth = 0) {
  t = trim(t);
  if (depth > 32)
    return "<alias loop at " + t + ">";
  for (const char *ptr : {"*mut ", "*const "})
    if (t.rfind(ptr, 0) == 0)
      return std::string(ptr) + canonical(b, t.substr(std::string(ptr).size()), depth + 1);
  // "[raw::c_char; 16usize]" reads "[char; 16]".
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') {
    const std::size_t semi = t.rfind(';');
    if (semi != std::string::npos) {
      std::string count = trim(t.substr(semi + 1, t.size() - semi - 2));
      if (count.size() > 5 && count.compare(count.size() - 5, 5, "usize") == 0)
        count.resize(count.size() - 5);
      return "[" + canonical(b, t.substr(1, semi - 1), depth + 1) + "; " + count + "]";
    }
  }
  for (const char *prefix : {"::std::os::raw::", "std::os::raw::", "::core::ffi::", "raw::"})
    if (t.rfind(prefix, 0) == 0)
      t = t.substr(std::string(prefix).size());
  static const std::map<std::string, std::string> primitive = {
      {"()", "void"},
      {"c_void", "void"},
      {"c_int", "int"},
      {"i32", "int"},
      {"c_uint", "unsigned int"},
      {"u32", "unsigned int"},
      {"c_char", "char"},
      {"c_ulonglong", "unsigned long long"},
      {"u64", "unsigned long long"},
      {"c_longlong", "long long"},
      {"i64", "long long"},
      {"c_ulong", "unsigned long"},
      {"c_long", "long"},
      {"c_uchar", "unsigned char"},
      {"u8", "unsigned char"},
      {"c_ushort", "unsigned short"},
      {"c_short", "short"},
  };
  if (const auto p = primitive.find(t); p != primitive.end())
    return p->second;
  if (b.enums.count(t))
    return "int";
  if (const auto a = b.aliases.find(t); a != b.aliases.end()) {
    // A typedef of a struct goes by the typedef's name, as our structs do.
    if (b.structs.count(a->second) && !b.enums.count(a->second))
      return "struct " + t;
    return canonical(b, a->second, depth + 1);
  }
  if (b.structs.count(t))
    return "struct " + t;
  return "<unknown " + t + ">";
}

Signature canonical(const Bindings &b, const Signature &rust) {
  Signature s{canonical(b, rust.result), {}};
  for (const std::string &p : rust.params)
    s.params.push_back(canonical(b, p));
  return s;
}

// An array's element type and length; a plain type is an array of one.
std::pair<std::string, std::size_t> element_of(const std::string &canonical_type) {
  const std::size_t semi = canonical_type.rfind("; ");
  if (canonical_type.rfind("[", 0) != 0 || semi == std::string::npos)
    return {canonical_type, 1};
  return {canonical_type.substr(1, semi - 1),
          std::stoul(canonical_type.substr(semi + 2, canonical_type.size() - semi - 3))};
}

std::size_t size_of(const std::string &canonical_type) {
  static const std::map<std::string, std::size_t> sizes = {
      {"char", 1}, {"unsigned char", 1}, {"short", 2},     {"unsigned short", 2},
      {"int", 4},  {"unsigned int", 4},  {"long long", 8}, {"unsigned long long", 8},
      {"long", 8}, {"unsigned long", 8},
  };
  if (canonical_type.rfind("*", 0) == 0)
    return sizeof(void *);
  const auto s = sizes.find(canonical_type);
  return s == sizes.end() ? 0 : s->second;
}

class nvml_abi : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    const std::optional<fs::path> path = find_bindings();
    if (!path) {
      missing_ = "NVIDIA's declarations are missing: no "
                 "/usr/share/cargo/registry/nvml-wrapper-sys-*/src/bindings.rs. Install the "
                 "Debian package " +
                 std::string(kPackage) + " (apt-get install " + kPackage + ").";
      return;
    }
    path_ = path->string();
    std::ifstream in(*path);
    std::stringstream text;
    text << in.rdbuf();
    bindings_ = parse_bindings(text.str());
  }

  void SetUp() override {
    // Fails rather than skips: an absent package must not pass as a checked ABI.
    ASSERT_TRUE(missing_.empty()) << missing_;
    ASSERT_FALSE(bindings_.functions.empty()) << path_ << ": no functions found";
    ASSERT_FALSE(bindings_.constants.empty()) << path_ << ": no constants found";
  }

  static std::string missing_;
  static std::string path_;
  static Bindings bindings_;
};

std::string nvml_abi::missing_;
std::string nvml_abi::path_;
Bindings nvml_abi::bindings_;

TEST_F(nvml_abi, every_function_has_nvidias_signature) {
  for (const OurFunction &f : our_functions()) {
    for (const std::string &symbol : {f.preferred, f.fallback}) {
      SCOPED_TRACE(symbol);
      const auto theirs = bindings_.functions.find(symbol);
      ASSERT_NE(theirs, bindings_.functions.end()) << symbol << " is not declared in " << path_;
      const Signature nvidia = canonical(bindings_, theirs->second);
      EXPECT_EQ(show(f.signature), show(nvidia))
          << symbol << ": ours (left) differs from " << path_ << " (right)";
    }
  }
}

TEST_F(nvml_abi, structs_have_nvidias_fields_in_order) {
  for (const OurStruct &ours : our_structs()) {
    SCOPED_TRACE(ours.name);
    const std::string record =
        bindings_.aliases.count(ours.name) ? bindings_.aliases.at(ours.name) : ours.name;
    const auto theirs = bindings_.structs.find(record);
    ASSERT_NE(theirs, bindings_.structs.end()) << ours.name << " is not a struct in " << path_;
    const auto &fields = theirs->second;
    EXPECT_EQ(ours.members, fields.size()) << "member count";
    std::size_t offset = 0;
    std::size_t align = 1;
    for (const auto &[name, rust_type] : fields) {
      const std::string type = canonical(bindings_, rust_type);
      const auto [element, length] = element_of(type);
      const std::size_t element_size = size_of(element);
      ASSERT_NE(element_size, 0u) << name << ": no size known for " << type;
      const std::size_t size = element_size * length;
      offset = (offset + element_size - 1) / element_size * element_size;
      align = std::max(align, element_size);
      const OurField *mine = nullptr;
      for (const OurField &f : ours.fields)
        if (f.name == name)
          mine = &f;
      ASSERT_NE(mine, nullptr) << ours.name << " has no member " << name;
      EXPECT_EQ(mine->offset, offset) << name << ": offset (ours left)";
      EXPECT_EQ(mine->type, type) << name << ": type (ours left)";
      offset += size;
    }
    EXPECT_EQ(ours.size, (offset + align - 1) / align * align) << "size (ours left)";
  }
}

TEST_F(nvml_abi, every_constant_has_nvidias_value) {
  for (const OurConstant &c : our_constants()) {
    const auto theirs = bindings_.constants.find(c.name);
    ASSERT_NE(theirs, bindings_.constants.end()) << c.name << " is not declared in " << path_;
    EXPECT_EQ(c.value, theirs->second) << c.name << " (ours left)";
  }
}

// The parser itself, on the shapes bindgen writes, so a silent misreading cannot pass the checks
// above by finding nothing to compare.
TEST_F(nvml_abi, parser_reads_each_shape_of_bindgen_output) {
  const Bindings b = parse_bindings(R"(
pub const NVML_X_SIZE: u32 = 96;
pub const e_enum_NVML_A: e_enum = 999;
pub type e_enum = raw::c_uint;
pub use self::e_enum as e_t;
#[repr(C)]
pub struct dev_st { _unused: [u8; 0], }
pub type dev_t = *mut dev_st;
#[repr(C)]
pub struct rec_st {
    pub a: raw::c_uint,
    pub b: ::std::os::raw::c_ulonglong,
    pub c: [raw::c_char; 16usize],
}
pub type rec_t = rec_st;
pub struct Lib {
    pub f: Result<
        unsafe extern "C" fn(
            d: dev_t, // a comment
            r: *mut rec_t,
            k: e_t,
        ) -> e_t,
        ::libloading::Error,
    >,
    #[cfg(feature = "legacy-functions")]
    pub g: Result<unsafe extern "C" fn() -> *const raw::c_char, ::libloading::Error>,
}
extern "C" {
    pub fn h(n: raw::c_uint);
}
)");
  EXPECT_EQ(b.constants.at("NVML_X_SIZE"), 96);
  EXPECT_EQ(b.constants.at("NVML_A"), 999);
  ASSERT_EQ(b.functions.count("f"), 1u);
  EXPECT_EQ(show(canonical(b, b.functions.at("f"))),
            "(*mut struct dev_st, *mut struct rec_t, int) -> int");
  EXPECT_EQ(show(canonical(b, b.functions.at("g"))), "() -> *const char");
  EXPECT_EQ(show(canonical(b, b.functions.at("h"))), "(unsigned int) -> void");
  ASSERT_EQ(b.structs.at("rec_st").size(), 3u);
  EXPECT_EQ(canonical(b, b.structs.at("rec_st")[1].second), "unsigned long long");
  EXPECT_EQ(canonical(b, b.structs.at("rec_st")[2].second), "[char; 16]");
}

} // namespace
