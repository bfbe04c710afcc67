// zv_opengl_probe: the service's OpenGL probe in a process of its own, started by OpenGLChecker
// through platform/gl. Its set-up failure lines go to the standard output it shares with the
// service; its answer goes to descriptor 3.

#include "openglprobe.h"

#include <glprobe.h>

int main()
{
    return openglprobe::runAndAnswer(zvgl::AnswerDescriptor);
}
