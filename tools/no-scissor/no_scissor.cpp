// Test tooling: the viewer's frames as they would be without the scissor box around each text.
// Preloaded (LD_PRELOAD) into the viewer, it drops glScissor and the enabling and disabling of
// GL_SCISSOR_TEST, and hands every other capability on to the GL. The viewer knows nothing of it.
#include <GL/gl.h>
#include <dlfcn.h>

namespace {

using Cap = void (*)(GLenum);

void forward(const char *name, Cap &real, GLenum cap) {
  if (!real)
    real = reinterpret_cast<Cap>(dlsym(RTLD_NEXT, name));
  if (real)
    real(cap);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void glScissor(GLint, GLint, GLsizei, GLsizei) {}

__attribute__((visibility("default"))) void glEnable(GLenum cap) {
  static Cap real = nullptr;
  if (cap != GL_SCISSOR_TEST)
    forward("glEnable", real, cap);
}

__attribute__((visibility("default"))) void glDisable(GLenum cap) {
  static Cap real = nullptr;
  if (cap != GL_SCISSOR_TEST)
    forward("glDisable", real, cap);
}

} // extern "C"
