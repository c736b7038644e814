#!/usr/bin/python3
"""Plays the window manager's part for a test, since Xvfb runs without one.

    x11_window.py close <window id>          send the close button's WM_DELETE_WINDOW request
    x11_window.py watch-iconify <window id>  print "ready", then "iconify" once the window asks
                                             the window manager to minimize it
"""
import ctypes
import ctypes.util
import sys

xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
Window = ctypes.c_ulong
Atom = ctypes.c_ulong


class ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", Window),
        ("message_type", Atom),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class Event(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]


xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XInternAtom.restype = Atom
xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
xlib.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long,
                            ctypes.POINTER(Event)]
xlib.XFlush.argtypes = [ctypes.c_void_p]
xlib.XFree.argtypes = [ctypes.c_void_p]
xlib.XDefaultRootWindow.restype = Window
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XSelectInput.argtypes = [ctypes.c_void_p, Window, ctypes.c_long]
xlib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(Event)]

CLIENT_MESSAGE = 33
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
ICONIC_STATE = 3


def close(display, window):
    event = Event()
    event.client.type = CLIENT_MESSAGE
    event.client.window = window
    event.client.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", False)
    event.client.format = 32
    event.client.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", False)
    event.client.data[1] = 0  # CurrentTime
    xlib.XSendEvent(display, window, False, 0, ctypes.byref(event))
    xlib.XFlush(display)


# ICCCM 4.1.4: a client asks to be iconified with a WM_CHANGE_STATE client message to the root
# window, sent to those selecting SubstructureRedirect or SubstructureNotify there.
def watch_iconify(display, window):
    xlib.XSelectInput(display, xlib.XDefaultRootWindow(display), SUBSTRUCTURE_NOTIFY_MASK)
    xlib.XFlush(display)
    print("ready", flush=True)
    change_state = xlib.XInternAtom(display, b"WM_CHANGE_STATE", False)
    event = Event()
    while True:
        xlib.XNextEvent(display, ctypes.byref(event))
        message = event.client
        if (message.type == CLIENT_MESSAGE and message.window == window
                and message.message_type == change_state and message.data[0] == ICONIC_STATE):
            print("iconify", flush=True)
            return


def main():
    commands = {"close": close, "watch-iconify": watch_iconify}
    if len(sys.argv) != 3 or sys.argv[1] not in commands:
        sys.exit(__doc__)
    display = xlib.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the display")
    commands[sys.argv[1]](display, int(sys.argv[2], 0))


main()
