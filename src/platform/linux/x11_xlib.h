#pragma once
// Every X header the X11 backend uses, in one place: Xlib defines `Status` as a macro, which
// would shadow lumo::Status in whatever follows, so it is undone once all of them are read.
// Include this instead of any X header.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>

#undef Status
