#pragma once
// Whether the web views composite through GL. WebKit's accelerated compositing pays off on a GPU;
// where GL is drawn by the processor (Mesa's llvmpipe or softpipe, or no GL at all) it costs the
// web content process about 100 MB more at rest and leaves a new window blank for seconds before
// its page is drawn, so there the views draw without it.
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

namespace norvane::shell::gtk {

// The renderer string of the desktop's GL driver (GL_RENDERER) on a short-lived EGL context;
// nothing when no GL context can be made. Call it before the first WebKit object exists: it
// initialises and terminates EGL displays WebKit may use later. Takes some tens of milliseconds.
std::optional<std::string> probe_gl_renderer();

// Whether the renderer named `renderer` rasterises on the processor.
bool is_software_renderer(std::string_view renderer);

// The web views' policy for a renderer (nothing: no GL): never accelerated on software GL or
// without GL, always (the engine's default) on a GPU.
WebKitHardwareAccelerationPolicy acceleration_policy_for(const std::optional<std::string>& renderer);

}  // namespace norvane::shell::gtk
