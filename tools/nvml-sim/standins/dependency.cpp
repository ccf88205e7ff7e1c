// The library the OSTREL_STANDIN_DEPENDENCY stand-in is linked against. The loader's tests leave
// it off the search path, so loading that stand-in fails for want of it.
extern "C" [[gnu::visibility("default")]] void ostrel_standin_dependency() {}
