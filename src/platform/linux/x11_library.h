#pragma once
// Xlib and the extensions the window list and the capture use (MIT-SHM in libXext, Composite,
// Damage, X-Resource), opened by the first connection to the display (X11Connection::open);
// why at run time: platform/shared_library.h.
//
// Include this instead of x11_xlib.h in the backend's sources only: after it, a call such as
// XOpenDisplay(...) goes through the table, which load_x11() must have filled first. Other
// programs of the project (tests, benchmarks) include x11_xlib.h and call Xlib directly.

#include "platform/linux/x11_xlib.h"

#include "core/error.h"

// Every function called, with the library that exports it.
#define LUMO_X11_FUNCTIONS(X)                \
  X(x11, XCloseDisplay)                      \
  X(x11, XEventsQueued)                      \
  X(x11, XFlush)                             \
  X(x11, XFree)                              \
  X(x11, XFreePixmap)                        \
  X(x11, XGetErrorText)                      \
  X(x11, XGetImage)                          \
  X(x11, XGetWindowAttributes)               \
  X(x11, XGetWindowProperty)                 \
  X(x11, XInitThreads)                       \
  X(x11, XInternAtoms)                       \
  X(x11, XListPixmapFormats)                 \
  X(x11, XNextEvent)                         \
  X(x11, XOpenDisplay)                       \
  X(x11, XPending)                           \
  X(x11, XQueryTree)                         \
  X(x11, XSelectInput)                       \
  X(x11, XSetErrorHandler)                   \
  X(x11, XSetIOErrorExitHandler)             \
  X(x11, XSetIOErrorHandler)                 \
  X(x11, XSync)                              \
  X(xext, XShmAttach)                        \
  X(xext, XShmCreateImage)                   \
  X(xext, XShmDetach)                        \
  X(xext, XShmGetImage)                      \
  X(xext, XShmQueryExtension)                \
  X(xcomposite, XCompositeNameWindowPixmap)  \
  X(xcomposite, XCompositeQueryExtension)    \
  X(xcomposite, XCompositeQueryVersion)      \
  X(xcomposite, XCompositeRedirectWindow)    \
  X(xdamage, XDamageCreate)                  \
  X(xdamage, XDamageQueryExtension)          \
  X(xdamage, XDamageQueryVersion)            \
  X(xdamage, XDamageSubtract)                \
  X(xres, XResClientIdsDestroy)              \
  X(xres, XResGetClientIdType)               \
  X(xres, XResGetClientPid)                  \
  X(xres, XResQueryClientIds)                \
  X(xres, XResQueryExtension)                \
  X(xres, XResQueryVersion)

namespace lumo::platform::native_linux {

struct X11Api {
#define LUMO_DECLARE(lib, name) decltype(&::name) name = nullptr;
  LUMO_X11_FUNCTIONS(LUMO_DECLARE)
#undef LUMO_DECLARE
};

// Filled by load_x11(); read-only afterwards.
extern X11Api g_x11_api;

// Opens the libraries and resolves every function on the first call (any thread); later
// calls return the first outcome, so every caller gets the same reason for a failure.
Status load_x11();

}  // namespace lumo::platform::native_linux

#ifndef LUMO_X11_LIBRARY_DEFINITION
#define XCloseDisplay (::lumo::platform::native_linux::g_x11_api.XCloseDisplay)
#define XEventsQueued (::lumo::platform::native_linux::g_x11_api.XEventsQueued)
#define XFlush (::lumo::platform::native_linux::g_x11_api.XFlush)
#define XFree (::lumo::platform::native_linux::g_x11_api.XFree)
#define XFreePixmap (::lumo::platform::native_linux::g_x11_api.XFreePixmap)
#define XGetErrorText (::lumo::platform::native_linux::g_x11_api.XGetErrorText)
#define XGetImage (::lumo::platform::native_linux::g_x11_api.XGetImage)
#define XGetWindowAttributes (::lumo::platform::native_linux::g_x11_api.XGetWindowAttributes)
#define XGetWindowProperty (::lumo::platform::native_linux::g_x11_api.XGetWindowProperty)
#define XInitThreads (::lumo::platform::native_linux::g_x11_api.XInitThreads)
#define XInternAtoms (::lumo::platform::native_linux::g_x11_api.XInternAtoms)
#define XListPixmapFormats (::lumo::platform::native_linux::g_x11_api.XListPixmapFormats)
#define XNextEvent (::lumo::platform::native_linux::g_x11_api.XNextEvent)
#define XOpenDisplay (::lumo::platform::native_linux::g_x11_api.XOpenDisplay)
#define XPending (::lumo::platform::native_linux::g_x11_api.XPending)
#define XQueryTree (::lumo::platform::native_linux::g_x11_api.XQueryTree)
#define XSelectInput (::lumo::platform::native_linux::g_x11_api.XSelectInput)
#define XSetErrorHandler (::lumo::platform::native_linux::g_x11_api.XSetErrorHandler)
#define XSetIOErrorExitHandler (::lumo::platform::native_linux::g_x11_api.XSetIOErrorExitHandler)
#define XSetIOErrorHandler (::lumo::platform::native_linux::g_x11_api.XSetIOErrorHandler)
#define XSync (::lumo::platform::native_linux::g_x11_api.XSync)
#define XShmAttach (::lumo::platform::native_linux::g_x11_api.XShmAttach)
#define XShmCreateImage (::lumo::platform::native_linux::g_x11_api.XShmCreateImage)
#define XShmDetach (::lumo::platform::native_linux::g_x11_api.XShmDetach)
#define XShmGetImage (::lumo::platform::native_linux::g_x11_api.XShmGetImage)
#define XShmQueryExtension (::lumo::platform::native_linux::g_x11_api.XShmQueryExtension)
#define XCompositeNameWindowPixmap (::lumo::platform::native_linux::g_x11_api.XCompositeNameWindowPixmap)
#define XCompositeQueryExtension (::lumo::platform::native_linux::g_x11_api.XCompositeQueryExtension)
#define XCompositeQueryVersion (::lumo::platform::native_linux::g_x11_api.XCompositeQueryVersion)
#define XCompositeRedirectWindow (::lumo::platform::native_linux::g_x11_api.XCompositeRedirectWindow)
#define XDamageCreate (::lumo::platform::native_linux::g_x11_api.XDamageCreate)
#define XDamageQueryExtension (::lumo::platform::native_linux::g_x11_api.XDamageQueryExtension)
#define XDamageQueryVersion (::lumo::platform::native_linux::g_x11_api.XDamageQueryVersion)
#define XDamageSubtract (::lumo::platform::native_linux::g_x11_api.XDamageSubtract)
#define XResClientIdsDestroy (::lumo::platform::native_linux::g_x11_api.XResClientIdsDestroy)
#define XResGetClientIdType (::lumo::platform::native_linux::g_x11_api.XResGetClientIdType)
#define XResGetClientPid (::lumo::platform::native_linux::g_x11_api.XResGetClientPid)
#define XResQueryClientIds (::lumo::platform::native_linux::g_x11_api.XResQueryClientIds)
#define XResQueryExtension (::lumo::platform::native_linux::g_x11_api.XResQueryExtension)
#define XResQueryVersion (::lumo::platform::native_linux::g_x11_api.XResQueryVersion)
#endif
