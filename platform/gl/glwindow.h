#pragma once

// Hidden window and OpenGL context (the counterpart of the Windows window-class, window, device
// context, pixel-format and WGL calls), over Xlib and GLX.
//
// Window classes
//   registerClass adds a name to one process-wide registry and returns a non-zero atom, or 0 when
//   the name is already registered. unregisterClass removes it (false when it was not there).
//
// Windows
//   createWindow needs a registered class. It opens the X display named by $DISPLAY (one
//   connection shared by everything this layer creates, closed when the last of it is released)
//   and creates an unmapped top-level window named windowName, so nothing ever shows. Null when
//   the class is unknown, there is no display, or the X server refuses. destroyWindow destroys it.
//   getDC gives the window's drawing context, released with releaseDC (1 released, 0 not).
//
// Pixel formats
//   choosePixelFormat picks the GLX visual closest to the descriptor: RGBA or colour index, with
//   the depth, stencil and alpha sizes asked for; single-buffered unless PFD_DOUBLEBUFFER is set,
//   falling back to a double-buffered visual when the screen has no single-buffered one. Result:
//   the visual id as the format number, 0 when the display has no GLX or no visual matches.
//   setPixelFormat gives the window that visual (an X window's visual is fixed, so an unmapped
//   replacement with the same name takes its place); a window takes a format once.
//
// Rendering contexts
//   createContext makes a GLX context for a window whose format is set. makeCurrent makes it
//   current on the calling thread with the window as drawable; with two nulls it makes no context
//   current. deleteContext destroys a context, current or not.
//
// X errors
//   While the layer's connection is open, an X protocol error on it does not end the process (as
//   Xlib's default handler would): the call that caused it fails instead. Errors on other
//   connections go to the handler that was installed before.
//
// One caller at a time: the handles and the registry are process-wide.

#include <cstdint>

namespace zvgl {

struct Window;
struct DeviceContext;
struct RenderContext;

// Same layout as the Windows PIXELFORMATDESCRIPTOR (40 bytes).
struct PixelFormatDescriptor
{
    std::uint16_t nSize;
    std::uint16_t nVersion;
    std::uint32_t dwFlags;
    std::uint8_t iPixelType;
    std::uint8_t cColorBits;
    std::uint8_t cRedBits;
    std::uint8_t cRedShift;
    std::uint8_t cGreenBits;
    std::uint8_t cGreenShift;
    std::uint8_t cBlueBits;
    std::uint8_t cBlueShift;
    std::uint8_t cAlphaBits;
    std::uint8_t cAlphaShift;
    std::uint8_t cAccumBits;
    std::uint8_t cAccumRedBits;
    std::uint8_t cAccumGreenBits;
    std::uint8_t cAccumBlueBits;
    std::uint8_t cAccumAlphaBits;
    std::uint8_t cDepthBits;
    std::uint8_t cStencilBits;
    std::uint8_t cAuxBuffers;
    std::uint8_t iLayerType;
    std::uint8_t bReserved;
    std::uint32_t dwLayerMask;
    std::uint32_t dwVisibleMask;
    std::uint32_t dwDamageMask;
};
static_assert(sizeof(PixelFormatDescriptor) == 40, "PIXELFORMATDESCRIPTOR layout");

constexpr std::uint32_t PFD_DOUBLEBUFFER = 0x00000001;
constexpr std::uint32_t PFD_DRAW_TO_WINDOW = 0x00000004;
constexpr std::uint32_t PFD_SUPPORT_OPENGL = 0x00000020;
constexpr std::uint8_t PFD_TYPE_RGBA = 0;
constexpr std::uint8_t PFD_TYPE_COLORINDEX = 1;

std::uint16_t registerClass(const char *className);
bool unregisterClass(const char *className);

Window *createWindow(const char *className, const char *windowName);
bool destroyWindow(Window *window);
DeviceContext *getDC(Window *window);
int releaseDC(Window *window, DeviceContext *deviceContext);

int choosePixelFormat(DeviceContext *deviceContext, const PixelFormatDescriptor *descriptor);
bool setPixelFormat(DeviceContext *deviceContext, int format, const PixelFormatDescriptor *descriptor);

RenderContext *createContext(DeviceContext *deviceContext);
bool makeCurrent(DeviceContext *deviceContext, RenderContext *renderContext);
bool deleteContext(RenderContext *renderContext);

} // namespace zvgl
