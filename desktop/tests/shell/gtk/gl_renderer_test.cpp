// Which GL renderers keep WebKit's accelerated compositing: GPUs do (whatever their driver
// mentions, LLVM included), processor rasterisers and the absence of GL do not.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gl_renderer.hpp"

namespace gtk = norvane::shell::gtk;

namespace {

TEST(Compositing, FollowsTheRenderer) {
  constexpr auto kNever = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  constexpr auto kAlways = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  struct Case {
    std::optional<std::string> renderer;
    WebKitHardwareAccelerationPolicy policy;
  };
  const Case cases[] = {
      // on the processor
      {"llvmpipe (LLVM 15.0.6, 256 bits)", kNever},
      {"LLVMPIPE (LLVM 19.1.7, 128 bits)", kNever},
      {"softpipe", kNever},
      {"Software Rasterizer", kNever},
      {"Mesa X11 swrast", kNever},
      {"zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", kNever},
      {"D3D12 (Microsoft Basic Render Driver)", kNever},
      // no GL at all
      {std::nullopt, kNever},
      {"", kNever},
      // GPUs, a Mesa driver built with LLVM among them
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", kAlways},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", kAlways},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", kAlways},
      {"virgl (Intel(R) UHD Graphics 620)", kAlways},
      {"D3D12 (NVIDIA GeForce RTX 3060)", kAlways},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gtk::acceleration_policy_for(c.renderer), c.policy) << c.renderer.value_or("(no GL)");
  }
}

}  // namespace
