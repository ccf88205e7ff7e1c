#include "render/window.hpp"

#include <GL/freeglut.h>

namespace ostrel::window {

void open(int &argc, char **argv, int width, int height, const char *title) {
  glutInit(&argc, argv);
  glutInitDisplayMode(GLUT_DOUBLE | GLUT_RGB);
  glutInitWindowSize(width, height);
  glutInitWindowPosition(100, 100);
  glutCreateWindow(title);
  glutSetOption(GLUT_ACTION_ON_WINDOW_CLOSE, GLUT_ACTION_GLUTMAINLOOP_RETURNS);
}

void set_callbacks(const Callbacks &callbacks) {
  glutDisplayFunc(callbacks.display);
  glutKeyboardFunc(callbacks.keyboard);
  glutWMCloseFunc(callbacks.close);
}

void run_main_loop(void (*idle)()) {
  glutIdleFunc(idle);
  glutMainLoop();
}

void leave_main_loop() {
  glutLeaveMainLoop();
}

void request_redraw() {
  glutPostRedisplay();
}

void show_cursor(bool visible) {
  glutSetCursor(visible ? GLUT_CURSOR_LEFT_ARROW : GLUT_CURSOR_NONE);
}

} // namespace ostrel::window
