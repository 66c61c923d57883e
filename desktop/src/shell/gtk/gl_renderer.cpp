#include "gl_renderer.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <cctype>

namespace norvane::shell::gtk {

namespace {

// GL_RENDERER, without pulling a GL header in for one constant.
constexpr unsigned kGlRenderer = 0x1F01;
using GetString = const unsigned char* (*)(unsigned);

bool has_extension(const char* list, std::string_view name) {
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t end = rest.find(' ');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// Mesa's surfaceless platform: a GPU's render node, else llvmpipe.
EGLDisplay surfaceless_display() {
  if (!has_extension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_MESA_platform_surfaceless")) {
    return EGL_NO_DISPLAY;
  }
  auto get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  return get_platform_display ? get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr)
                              : EGL_NO_DISPLAY;
}

std::optional<std::string> renderer_on(EGLDisplay display) {
  if (!has_extension(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_surfaceless_context")) return std::nullopt;
  if (!eglBindAPI(EGL_OPENGL_ES_API)) return std::nullopt;
  const EGLint wanted[] = {EGL_SURFACE_TYPE, 0, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  if (!eglChooseConfig(display, wanted, &config, 1, &count) || count < 1) return std::nullopt;
  const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT) return std::nullopt;
  std::optional<std::string> renderer;
  if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
    const unsigned char* text = get_string ? get_string(kGlRenderer) : nullptr;
    if (text) renderer = std::string(reinterpret_cast<const char*>(text));
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  eglDestroyContext(display, context);
  return renderer;
}

}  // namespace

std::optional<std::string> probe_gl_renderer() {
  // The window system's display first: its GL vendor is the desktop's (an NVIDIA X screen gets
  // NVIDIA's driver, whatever else is installed); the surfaceless platform where there is none.
  for (EGLDisplay display : {eglGetDisplay(EGL_DEFAULT_DISPLAY), surfaceless_display()}) {
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) continue;
    std::optional<std::string> renderer = renderer_on(display);
    eglTerminate(display);
    eglReleaseThread();
    if (renderer) return renderer;
  }
  return std::nullopt;
}

bool is_software_renderer(std::string_view renderer) {
  std::string lower(renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Mesa's processor rasterisers (llvmpipe, softpipe, the older swrast "Software Rasterizer",
  // also under zink as "zink (llvmpipe …)") and the one WSL offers without a GPU.
  for (std::string_view name : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "basic render driver"}) {
    if (lower.find(name) != std::string::npos) return true;
  }
  return false;
}

WebKitHardwareAccelerationPolicy acceleration_policy_for(const std::optional<std::string>& renderer) {
  if (!renderer || renderer->empty() || is_software_renderer(*renderer)) {
    return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  }
  return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
}

}  // namespace norvane::shell::gtk
