// Placeholder until the X11 window list lands.
#include "platform/linux/native_parts.h"

namespace lumo::platform::native_linux {
namespace {
class X11Windows final : public WindowSource {
 public:
  std::vector<WindowInfo> visible_windows() override { return {}; }
  std::string window_title(WindowHandle) override { return {}; }
};
}  // namespace
std::unique_ptr<WindowSource> make_x11_windows() { return std::make_unique<X11Windows>(); }
}  // namespace lumo::platform::native_linux
