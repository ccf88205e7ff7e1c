// Our NVML declarations (telemetry/nvml_api.hpp) held against NVIDIA's own, by the compiler:
// NVIDIA's nvml.h, as one Debian release ships it in libnvidia-ml-dev, is compiled here in a
// namespace of its own beside our header, and our error texts are held against that release's
// real libnvidia-ml.so.1. Built once per header (OSTREL_NVIDIA_HEADER_ID), so a declaration that
// changed between NVIDIA's headers shows.
//
// Every check is a constant the compiler works out; the tests only report them, so a mismatch
// fails a named test with both sides spelled out instead of stopping the build. Functions are
// looked up by the symbol names of OSTREL_NVML_FUNCTIONS in a table of every function NVIDIA's
// header declares (nvidia_names.hpp, listed from the header by CMake; the compiler gives each
// one's type).

#include "support/nvidia_files.hpp"
#include "telemetry/nvml_api.hpp"
#include "telemetry/nvml_error_strings.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace {

const nvidia_files::Files &this_header() {
  for (const nvidia_files::Files &h : nvidia_files::kHeaders)
    if (std::string_view(h.id) == OSTREL_NVIDIA_HEADER_ID)
      return h;
  throw std::logic_error("unknown header " OSTREL_NVIDIA_HEADER_ID);
}

// The library whose error texts go with this header: the same release's, or the newest where
// the list has no library of that id.
const nvidia_files::Files &this_library() {
  for (const nvidia_files::Files &l : nvidia_files::kLibraries)
    if (std::string_view(l.id) == OSTREL_NVIDIA_HEADER_ID)
      return l;
  return nvidia_files::newest_library();
}

} // namespace

#if OSTREL_NVIDIA_HEADER

namespace {

struct Constant {
  std::string_view name;
  long long value;
  bool declared;
};

// Ours, taken before NVIDIA's header defines its macros, some of which share our names.
constexpr Constant kOurConstants[] = {
#define OSTREL_OURS(type, name, value) {#name, static_cast<long long>(name), true},
    OSTREL_NVML_CONSTANTS(OSTREL_OURS)
#undef OSTREL_OURS
};

} // namespace

namespace nvidia {
// Every declaration, the plain names that the versioned ones replace included.
#define NVML_NO_UNVERSIONED_FUNC_DEFS
#include <nvml.h>

// Inside this namespace a name finds NVIDIA's enumerator, or NVIDIA's macro has replaced it by
// its value; only a name NVIDIA lacks falls through to our own constant, the one lvalue.
constexpr Constant kTheirConstants[] = {
#define OSTREL_THEIRS(type, name, value)                                                           \
  {#name, static_cast<long long>(name), !std::is_lvalue_reference_v<decltype((name))>},
    OSTREL_NVML_CONSTANTS(OSTREL_THEIRS)
#undef OSTREL_THEIRS
};
} // namespace nvidia

#include "nvidia_names.hpp"

namespace {

// --- Type names, for the messages ------------------------------------------------------------

template <typename T> constexpr std::string_view type_name() {
  const std::string_view f = __PRETTY_FUNCTION__;
  const std::size_t begin = f.find("T = ") + 4;
  std::size_t end = f.find(';', begin); // gcc: "[with T = ...; ...]"
  if (end == std::string_view::npos)
    end = f.rfind(']'); // clang: "[T = ...]"
  return f.substr(begin, end - begin);
}

// --- Which of NVIDIA's types stands for which of ours ----------------------------------------

// Every struct our header passes to NVML, with all of its members in order: one line each.
#define OSTREL_NVML_STRUCTS(X)                                                                     \
  X(nvmlUtilization_t, gpu, memory)                                                                \
  X(nvmlMemory_t, total, free, used)                                                               \
  X(nvmlPciInfo_t, busIdLegacy, domain, bus, device, pciDeviceId, pciSubSystemId, busId)
// The device handle's struct needs no line: NVIDIA's header names `struct nvmlDevice_st`, which
// finds ours, declared first, so both handles are one type.

template <typename Ours> struct Counterpart {
  using type = void; // no NVIDIA struct is known to match
};
#define OSTREL_COUNTERPART(S, ...)                                                                 \
  template <> struct Counterpart<::S> { using type = nvidia::S; };
OSTREL_NVML_STRUCTS(OSTREL_COUNTERPART)
#undef OSTREL_COUNTERPART

template <typename Ours, typename Theirs> struct SameAbi;

// Whether C passes and lays out `Ours` exactly as NVIDIA's `Theirs`.
template <typename Ours, typename Theirs> constexpr bool same_abi() {
  if constexpr (std::is_same_v<Ours, Theirs>) {
    return true;
  } else if constexpr (std::is_enum_v<Theirs> && std::is_integral_v<Ours>) {
    // Where NVIDIA has an enum we write an integer of its size and signedness. The compilers
    // make an enum with no negative enumerator unsigned (every NVML enum), while C gives its
    // enumerators the type int; int stands for both.
    using U = std::underlying_type_t<Theirs>;
    return sizeof(Ours) == sizeof(Theirs) && (std::is_signed_v<Ours> || !std::is_signed_v<U>);
  } else if constexpr (std::is_pointer_v<Ours> && std::is_pointer_v<Theirs>) {
    using O = std::remove_pointer_t<Ours>;
    using T = std::remove_pointer_t<Theirs>;
    return std::is_const_v<O> == std::is_const_v<T> &&
           std::is_volatile_v<O> == std::is_volatile_v<T> &&
           same_abi<std::remove_cv_t<O>, std::remove_cv_t<T>>();
  } else if constexpr (std::is_array_v<Ours> && std::is_array_v<Theirs>) {
    return std::extent_v<Ours> == std::extent_v<Theirs> &&
           same_abi<std::remove_extent_t<Ours>, std::remove_extent_t<Theirs>>();
  } else if constexpr (std::is_class_v<Ours>) {
    return std::is_same_v<typename Counterpart<Ours>::type, Theirs>;
  } else if constexpr (std::is_function_v<Ours> && std::is_function_v<Theirs>) {
    return SameAbi<Ours, Theirs>::value;
  } else {
    return false;
  }
}

template <typename Ours, typename Theirs> struct SameAbi { static constexpr bool value = false; };
template <typename R1, typename... A1, typename R2, typename... A2>
struct SameAbi<R1(A1...), R2(A2...)> {
  static constexpr bool value = [] {
    if constexpr (sizeof...(A1) != sizeof...(A2))
      return false;
    else
      return same_abi<R1, R2>() && (same_abi<A1, A2>() && ...);
  }();
};

// --- NVIDIA's functions by name ---------------------------------------------------------------

template <std::size_t N> struct Symbol {
  char text[N];
  constexpr Symbol(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <Symbol S> struct Nvidia {
  static constexpr bool declared = false;
  using type = void;
};
#define OSTREL_NVIDIA_DECLARED(function)                                                           \
  template <> struct Nvidia<#function> {                                                           \
    static constexpr bool declared = true;                                                         \
    using type = decltype(&nvidia::function);                                                      \
  };
OSTREL_NVIDIA_FUNCTIONS(OSTREL_NVIDIA_DECLARED)
#undef OSTREL_NVIDIA_DECLARED

struct FunctionCheck {
  std::string_view member;
  std::string_view symbol;
  bool declared;
  bool same;
  std::string_view ours;
  std::string_view theirs;
};

template <typename Ours, Symbol S> constexpr FunctionCheck check_function(std::string_view member) {
  using Theirs = typename Nvidia<S>::type;
  return {member,
          S.view(),
          Nvidia<S>::declared,
          same_abi<Ours, Theirs>(),
          type_name<Ours>(),
          type_name<Theirs>()};
}

// Both names of every entry, the fallback too: the loader takes it where the preferred one is
// missing, and calls it with the same type.
constexpr FunctionCheck kFunctions[] = {
#define OSTREL_CHECK_FUNCTION(member, preferred, fallback, signature)                              \
  check_function<std::type_identity_t<signature>, preferred>(#member),                             \
      check_function<std::type_identity_t<signature>, fallback>(#member),
    OSTREL_NVML_FUNCTIONS(OSTREL_CHECK_FUNCTION)
#undef OSTREL_CHECK_FUNCTION
};

// --- Struct layouts ----------------------------------------------------------------------------

struct Side {
  std::size_t offset, size, align;
};

struct FieldCheck {
  std::string_view name;
  Side ours, theirs;
  bool same;
  std::string_view our_type, their_type;
};

template <typename Ours, typename Theirs>
constexpr FieldCheck field(std::string_view name, std::size_t our_offset,
                           std::size_t their_offset) {
  return {name,
          {our_offset, sizeof(Ours), alignof(Ours)},
          {their_offset, sizeof(Theirs), alignof(Theirs)},
          same_abi<Ours, Theirs>(),
          type_name<Ours>(),
          type_name<Theirs>()};
}

inline constexpr std::size_t kMaxFields = 16;

struct StructCheck {
  std::string_view name;
  Side ours, theirs; // offset unused
  FieldCheck fields[kMaxFields];
  std::size_t count;
};

template <std::size_t N>
constexpr StructCheck structure(std::string_view name, Side ours, Side theirs,
                                const FieldCheck (&fields)[N]) {
  static_assert(N <= kMaxFields);
  StructCheck s{name, ours, theirs, {}, N};
  std::copy_n(fields, N, s.fields);
  return s;
}

// Where a member would sit right after the one before it: the first free place of its alignment.
constexpr std::size_t next_place(std::size_t end, std::size_t align) {
  return (end + align - 1) / align * align;
}

// FOR_EACH over the member names of a table line.
#define OSTREL_PARENS ()
#define OSTREL_EXPAND(...) OSTREL_EXPAND3(OSTREL_EXPAND3(OSTREL_EXPAND3(__VA_ARGS__)))
#define OSTREL_EXPAND3(...) OSTREL_EXPAND2(OSTREL_EXPAND2(OSTREL_EXPAND2(__VA_ARGS__)))
#define OSTREL_EXPAND2(...) OSTREL_EXPAND1(OSTREL_EXPAND1(OSTREL_EXPAND1(__VA_ARGS__)))
#define OSTREL_EXPAND1(...) __VA_ARGS__
#define OSTREL_FOR_EACH(macro, S, ...)                                                             \
  __VA_OPT__(OSTREL_EXPAND(OSTREL_FOR_EACH_STEP(macro, S, __VA_ARGS__)))
#define OSTREL_FOR_EACH_STEP(macro, S, first, ...)                                                 \
  macro(S, first) __VA_OPT__(OSTREL_FOR_EACH_AGAIN OSTREL_PARENS(macro, S, __VA_ARGS__))
#define OSTREL_FOR_EACH_AGAIN() OSTREL_FOR_EACH_STEP

#define OSTREL_FIELD(S, m)                                                                         \
  field<decltype(::S::m), decltype(nvidia::S::m)>(#m, offsetof(::S, m), offsetof(nvidia::S, m)),
#define OSTREL_STRUCT(S, ...)                                                                      \
  structure(#S, {0, sizeof(::S), alignof(::S)}, {0, sizeof(nvidia::S), alignof(nvidia::S)},        \
            {OSTREL_FOR_EACH(OSTREL_FIELD, S, __VA_ARGS__)}),
constexpr StructCheck kStructs[] = {OSTREL_NVML_STRUCTS(OSTREL_STRUCT)};
#undef OSTREL_STRUCT
#undef OSTREL_FIELD

// --- NVIDIA's return codes ---------------------------------------------------------------------

struct ReturnCode {
  std::string_view name;
  int value;
};
constexpr ReturnCode kReturnCodes[] = {
#define OSTREL_RETURN_CODE(name) {#name, static_cast<int>(nvidia::name)},
    OSTREL_NVIDIA_RETURN_CODES(OSTREL_RETURN_CODE)
#undef OSTREL_RETURN_CODE
};

// Codes no header of either release lists, which every library reads as unknown.
constexpr int kUnknownCodes[] = {INT_MIN, -1, 30, 998, 1000, INT_MAX};

// --- The tests -------------------------------------------------------------------------------

class nvml_abi : public ::testing::Test {
protected:
  void SetUp() override {
    for (const nvidia_files::Files *f : {&this_header(), &this_library()}) {
      const std::string missing = nvidia_files::missing(*f);
      ASSERT_TRUE(missing.empty()) << missing;
      std::cout << "NVIDIA's " << f->kind << " " << nvidia_files::describe(*f) << "\n";
    }
  }
};

TEST_F(nvml_abi, every_function_has_nvidias_type_under_both_names) {
  ASSERT_EQ(std::size(kFunctions) % 2, 0u);
  for (const FunctionCheck &f : kFunctions) {
    EXPECT_TRUE(f.declared) << f.member << ": " << f.symbol << " is not declared in NVIDIA's "
                            << nvidia_files::header(this_header());
    if (f.declared) {
      EXPECT_TRUE(f.same) << f.member << ": " << f.symbol
                          << " differs from NVIDIA's\n  ours:   " << f.ours
                          << "\n  NVIDIA: " << f.theirs;
    }
  }
}

TEST_F(nvml_abi, every_struct_has_nvidias_layout) {
  for (const StructCheck &s : kStructs) {
    SCOPED_TRACE(std::string(s.name));
    EXPECT_EQ(s.ours.size, s.theirs.size) << s.name << ": size, ours and NVIDIA's";
    EXPECT_EQ(s.ours.align, s.theirs.align) << s.name << ": alignment, ours and NVIDIA's";
    std::size_t our_end = 0;
    std::size_t their_end = 0;
    for (std::size_t i = 0; i < s.count; ++i) {
      const FieldCheck &f = s.fields[i];
      EXPECT_EQ(f.ours.offset, f.theirs.offset)
          << s.name << "." << f.name << ": offset, ours and NVIDIA's";
      EXPECT_TRUE(f.same) << s.name << "." << f.name << ": type differs\n  ours:   " << f.our_type
                          << "\n  NVIDIA: " << f.their_type;
      // Each listed member right after the one before, and nothing after the last, on both
      // sides: so no member of either struct is left out of the table above.
      EXPECT_EQ(f.ours.offset, next_place(our_end, f.ours.align))
          << s.name << "." << f.name
          << ": not right after the member listed before it in our struct (out of order, or a "
             "member between them not listed)";
      EXPECT_EQ(f.theirs.offset, next_place(their_end, f.theirs.align))
          << s.name << "." << f.name
          << ": not right after the member listed before it in NVIDIA's struct (out of order, "
             "or a member between them not listed)";
      our_end = f.ours.offset + f.ours.size;
      their_end = f.theirs.offset + f.theirs.size;
    }
    EXPECT_EQ(s.ours.size, next_place(our_end, s.ours.align))
        << s.name << ": our struct has members after the last one listed";
    EXPECT_EQ(s.theirs.size, next_place(their_end, s.theirs.align))
        << s.name << ": NVIDIA's struct has members after the last one listed";
  }
}

TEST_F(nvml_abi, every_constant_has_nvidias_value) {
  ASSERT_EQ(std::size(kOurConstants), std::size(nvidia::kTheirConstants));
  for (std::size_t i = 0; i < std::size(kOurConstants); ++i) {
    const Constant &ours = kOurConstants[i];
    const Constant &theirs = nvidia::kTheirConstants[i];
    EXPECT_TRUE(theirs.declared) << ours.name << " is not declared in NVIDIA's "
                                 << nvidia_files::header(this_header());
    if (theirs.declared) {
      EXPECT_EQ(ours.value, theirs.value) << ours.name << ": ours (left) and NVIDIA's";
    }
  }
}

// Our table against the real library's nvmlErrorString, side by side: every code this
// release's header lists, and codes no header lists. Our table keeps to the newest library; a
// library older than that may have no text yet for a code its own header already lists (470
// answers "Unknown Error" for 21 and 22 of CUDA 11.2's header), which is listed, not failed.
TEST_F(nvml_abi, error_texts_are_the_librarys_for_every_code) {
  const bool newest = &this_library() == &nvidia_files::newest_library();
  void *lib = dlopen(nvidia_files::library(this_library()).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using ErrorString = const char *(*)(nvmlReturn_t);
  const auto error_string = reinterpret_cast<ErrorString>(dlsym(lib, "nvmlErrorString"));
  ASSERT_NE(error_string, nullptr) << dlerror();
  ASSERT_GT(std::size(kReturnCodes), 20u) << "too few return codes read from NVIDIA's header";
  auto hold = [&](int code, std::string_view name) {
    const char *theirs = error_string(code);
    ASSERT_NE(theirs, nullptr) << code;
    const std::string_view ours = ostrel::nvml_known_error_text(code);
    if (!newest && ours != theirs && std::string_view(theirs) == "Unknown Error") {
      std::cout << "  " << code << " (" << name << "): no text yet in this library (\"" << theirs
                << "\"); ours, the newest's: \"" << ours << "\"\n";
      return;
    }
    EXPECT_STREQ(ostrel::nvml_known_error_text(code), theirs)
        << code << " (" << name << "): ours (left) and the library's";
  };
  for (const ReturnCode &c : kReturnCodes)
    hold(c.value, c.name);
  for (const int code : kUnknownCodes)
    hold(code, "listed by no header");
}

} // namespace

#else // no NVIDIA header when the tests were configured

namespace {

TEST(nvml_abi, nvidias_header_was_there_when_configured) {
  const std::string missing = nvidia_files::missing(this_header());
  FAIL() << (missing.empty() ? "NVIDIA's files arrived after the tests were configured: re-run "
                               "cmake on this build tree to compile against them."
                             : missing);
}

} // namespace

#endif
