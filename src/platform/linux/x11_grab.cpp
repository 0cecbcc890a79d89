#include "platform/linux/x11_grab.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "platform/linux/x11_display.h"
#include "platform/linux/x11_library.h"

namespace lumo::platform::native_linux {

namespace {

// ZPixmap rows of depth 24/32 are B, G, R, X bytes on a little-endian client; the fourth is
// padding (depth 24) or alpha that may be translucent (depth 32): the frame is opaque.
void make_opaque(XImage& image, int width, int height) {
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(image.data + size_t(y) * size_t(image.bytes_per_line));
    for (int x = 0; x < width; ++x) row[x] |= 0xFF000000u;
  }
}

}  // namespace

X11WindowGrabber::X11WindowGrabber(Display* dpy, Window window) : dpy_(dpy), window_(window) {
  shm_usable_ = XShmQueryExtension(dpy_);
}

X11WindowGrabber::~X11WindowGrabber() { release_shm_image(); }

std::optional<std::string> X11WindowGrabber::unsupported_format(Display* dpy, const XWindowAttributes& attrs) {
  if (std::endian::native != std::endian::little || ImageByteOrder(dpy) != LSBFirst)
    return std::string("o servidor X envia imagens em ordem de bytes big-endian");
  if (attrs.depth != 24 && attrs.depth != 32) return fmt::format("profundidade de cor {} não suportada", attrs.depth);
  const Visual* v = attrs.visual;
  if (!v || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 || v->blue_mask != 0xFF)
    return std::string("formato de cor da janela não suportado (esperado 8 bits por canal, BGR)");
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(dpy, &count);
  int bits_per_pixel = 0;
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == attrs.depth) bits_per_pixel = formats[i].bits_per_pixel;
  }
  if (formats) XFree(formats);
  if (bits_per_pixel != 32) return fmt::format("{} bits por pixel não suportados", bits_per_pixel);
  return std::nullopt;
}

GrabOutcome X11WindowGrabber::grab(FrameSlot& slot) {
  X11ErrorTrap trap(dpy_);
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy_, window_, &a)) return GrabOutcome::kGone;
  // An unmapped (minimized) window has no pixmap: naming one gives BadMatch.
  if (a.map_state != IsViewable || a.width <= 0 || a.height <= 0) return GrabOutcome::kNoFrame;
  const Pixmap pixmap = XCompositeNameWindowPixmap(dpy_, window_);
  // The pixmap holds the border too; the frame is the inside.
  const int x = a.border_width, y = a.border_width;
  if (shm_usable_ && !prepare_shm_image(a.visual, a.depth, a.width, a.height)) shm_usable_ = false;
  if (!shm_usable_) return read_through_socket(pixmap, x, y, a.width, a.height, slot);

  const bool copied = XShmGetImage(dpy_, pixmap, image_, x, y, AllPlanes) && trap.error() == Success;
  XFreePixmap(dpy_, pixmap);
  if (!copied) {
    // Naming failed (the window was unmapped meanwhile) or it shrank under us: the next
    // change brings another try. Wait for the answers so no late error reaches another trap.
    trap.sync();
    return GrabOutcome::kNoFrame;
  }
  make_opaque(*image_, a.width, a.height);
  slot.store(reinterpret_cast<const uint8_t*>(image_->data), uint64_t(a.width), uint64_t(a.height),
             size_t(image_->bytes_per_line));
  return GrabOutcome::kStored;
}

GrabOutcome X11WindowGrabber::read_through_socket(Pixmap pixmap, int x, int y, int width, int height, FrameSlot& slot) {
  X11ErrorTrap trap(dpy_);
  XImage* image = XGetImage(dpy_, pixmap, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  XFreePixmap(dpy_, pixmap);
  if (!image) {
    trap.sync();
    return GrabOutcome::kNoFrame;
  }
  make_opaque(*image, width, height);
  slot.store(reinterpret_cast<const uint8_t*>(image->data), uint64_t(width), uint64_t(height),
             size_t(image->bytes_per_line));
  XDestroyImage(image);
  return GrabOutcome::kStored;
}

bool X11WindowGrabber::prepare_shm_image(Visual* visual, int depth, int width, int height) {
  if (image_ && image_->width == width && image_->height == height && image_->depth == depth) return true;
  release_shm_image();
  image_ = XShmCreateImage(dpy_, visual, unsigned(depth), ZPixmap, nullptr, &shm_, unsigned(width), unsigned(height));
  if (!image_) return false;
  shm_.shmid = shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * size_t(height), IPC_CREAT | 0600);
  if (shm_.shmid < 0) {
    release_shm_image();
    return false;
  }
  void* at = shmat(shm_.shmid, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    shm_.shmid = -1;
    release_shm_image();
    return false;
  }
  shm_.shmaddr = image_->data = static_cast<char*>(at);
  shm_.readOnly = False;
  X11ErrorTrap trap(dpy_);
  const bool attached = XShmAttach(dpy_, &shm_) && trap.sync() == Success;
  // Marked for removal now that the server holds it: it goes away with the last detach, even
  // if this process dies.
  shmctl(shm_.shmid, IPC_RMID, nullptr);
  if (!attached) {
    shmdt(shm_.shmaddr);
    shm_.shmaddr = nullptr;
    shm_.shmid = -1;
    release_shm_image();
    return false;
  }
  return true;
}

void X11WindowGrabber::release_shm_image() {
  if (shm_.shmaddr) {
    X11ErrorTrap trap(dpy_);
    XShmDetach(dpy_, &shm_);
    trap.sync();
    shmdt(shm_.shmaddr);
    shm_.shmaddr = nullptr;
  }
  if (image_) {
    image_->data = nullptr;  // the segment, not Xlib's to free
    XDestroyImage(image_);
    image_ = nullptr;
  }
  shm_ = XShmSegmentInfo{};
}

}  // namespace lumo::platform::native_linux
