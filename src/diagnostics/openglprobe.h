#pragma once

#include <glprobe.h>

#include <functional>

// The OpenGL probe's steps, without Qt, for the probe program zv_opengl_probe: a hidden window with
// an OpenGL context, GLEW initialised in it, the renderer and version strings, and the teardown.
// A failed set-up step writes its line to standard output. Faults inside the graphics driver
// during set-up, GLEW's initialisation or the teardown end that step as a failure. One probe per
// process at a time: the handles and the class name are process-wide.
namespace openglprobe {

// Set-up, GLEW and strings; hands the answer to `answered` before the teardown, so that a
// teardown that hangs in the driver costs no answer.
void run(const std::function<void(const zvgl::ProbeAnswer &)> &answered);

// The probe program: runs the probe and writes its answer to fd. 0 when the answer was written.
int runAndAnswer(int fd);

bool createContext();
int initGlew();
void destroyContext();

} // namespace openglprobe
