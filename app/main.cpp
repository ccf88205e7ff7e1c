// The ostrel program: everything lives in the library; this is only the entry point.
#include "app/lifecycle.hpp"

int main(int argc, char **argv) {
  return ostrel::run_main(argc, argv);
}
