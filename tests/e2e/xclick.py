#!/usr/bin/env python3
"""A real pointer click through the XTest extension, in the middle of the window titled TITLE on $DISPLAY:
xclick.py TITLE"""
import ctypes
import sys
import time

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")
P, W, I, U = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint
x11.XOpenDisplay.restype = P
x11.XDefaultRootWindow.argtypes = [P]
x11.XDefaultRootWindow.restype = W
x11.XQueryTree.argtypes = [P, W, ctypes.POINTER(W), ctypes.POINTER(W), ctypes.POINTER(ctypes.POINTER(W)), ctypes.POINTER(U)]
x11.XFetchName.argtypes = [P, W, ctypes.POINTER(ctypes.c_char_p)]
x11.XGetGeometry.argtypes = [P, W, ctypes.POINTER(W), ctypes.POINTER(I), ctypes.POINTER(I), ctypes.POINTER(U),
                             ctypes.POINTER(U), ctypes.POINTER(U), ctypes.POINTER(U)]
x11.XTranslateCoordinates.argtypes = [P, W, W, I, I, ctypes.POINTER(I), ctypes.POINTER(I), ctypes.POINTER(W)]
x11.XFlush.argtypes = [P]
x11.XCloseDisplay.argtypes = [P]
xtst.XTestFakeMotionEvent.argtypes = [P, I, I, I, W]
xtst.XTestFakeButtonEvent.argtypes = [P, U, I, W]


def size_of(d, win):
    r, x, y, w, h, b, depth = W(), I(), I(), U(), U(), U(), U()
    x11.XGetGeometry(d, win, ctypes.byref(r), ctypes.byref(x), ctypes.byref(y), ctypes.byref(w), ctypes.byref(h),
                     ctypes.byref(b), ctypes.byref(depth))
    return w.value, h.value


def find_all(d, win, title, out):
    name = ctypes.c_char_p()
    if x11.XFetchName(d, win, ctypes.byref(name)) and name.value == title:
        out.append(win)
    root, parent, children, n = W(), W(), ctypes.POINTER(W)(), U()
    if x11.XQueryTree(d, win, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children), ctypes.byref(n)):
        for i in range(n.value):
            find_all(d, children[i], title, out)


def find(d, root, title):
    """The largest window with that title (toolkits keep small unmapped helper windows too)."""
    found = []
    find_all(d, root, title, found)
    found = [w for w in found if size_of(d, w)[0] > 50]
    return max(found, key=lambda w: size_of(d, w)[0] * size_of(d, w)[1]) if found else None


display = x11.XOpenDisplay(None)
if not display:
    sys.exit("xclick: cannot open the display")
root = x11.XDefaultRootWindow(display)
win = None
for _ in range(100):
    win = find(display, root, sys.argv[1].encode())
    if win:
        break
    time.sleep(0.1)
if not win:
    sys.exit("xclick: no window titled " + sys.argv[1])
w, h = size_of(display, win)
print("xclick: %s at %dx%d" % (sys.argv[1], w, h), file=sys.stderr)
rx, ry, child = I(), I(), W()
x11.XTranslateCoordinates(display, win, root, w // 2, h // 2, ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(child))
xtst.XTestFakeMotionEvent(display, -1, rx.value, ry.value, 0)
x11.XFlush(display)
time.sleep(0.1)
xtst.XTestFakeButtonEvent(display, 1, 1, 0)
xtst.XTestFakeButtonEvent(display, 1, 0, 0)
x11.XFlush(display)
x11.XCloseDisplay(display)
